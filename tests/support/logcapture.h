#pragma once
// The process's log messages, captured for a test to read. Messages come
// from any thread (engines, discovery, the port threads); they are kept in
// order under a standard mutex the thread checker sees.
//
// Two ways to use it: LogCapture::install() in initTestCase() keeps the
// capture for the whole program (clear() in init()), or a LogCapture object
// captures from its construction (which clears what came before) until it
// ends, when the handler found at construction is put back. Either way the
// capture is one for the whole process: one place to read, one handler.
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace testsupport {

class LogCapture
{
public:
    // Which messages still reach the handler found at installation (Qt
    // Test's, which prints them). BREVANT_TEST_VERBOSE=1 echoes all.
    enum class Echo { None, Warnings, All };

    explicit LogCapture(Echo echo = Echo::None);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    static void install(Echo echo = Echo::None);
    // Puts back the handler install() found.
    static void uninstall();
    static void clear();
    static QStringList lines();
    // Lines that contain text, and how many there are.
    static QStringList filter(const QString &text);
    static bool contains(const QString &text);
    static int count(const QString &text);
    // Lines that match a regular expression.
    static int matching(const QString &pattern);

private:
    QtMessageHandler m_restore = nullptr;
    int m_restoreEcho = 0;
};

}  // namespace testsupport
