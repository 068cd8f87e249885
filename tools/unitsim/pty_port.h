#pragma once
// One pseudo-terminal standing in for a unit's USB serial port. The program
// opens the slave path; the simulator reads and writes the master. A slave
// descriptor stays open here so that the terminal settings the program set
// can be read back (and so the master never sees a hang-up between sessions).
#include <cstdint>
#include <string>
#include <vector>

#include "unit_model.h"

namespace unitsim {

class PtyPort
{
public:
    PtyPort() = default;
    ~PtyPort();
    PtyPort(const PtyPort &) = delete;
    PtyPort &operator=(const PtyPort &) = delete;

    // Creates the pseudo-terminal in raw mode at 115200 8N1.
    bool open(std::string *error);
    void close();
    bool is_open() const { return m_master >= 0; }

    int master_fd() const { return m_master; }
    const std::string &path() const { return m_path; }

    // The settings the program has in force on its side right now.
    LineSettings line_settings() const;

    // Reads what is waiting on the master: >0 bytes read, 0 nothing, -1 error.
    long read_some(std::vector<uint8_t> *out);
    void queue(const std::vector<uint8_t> &bytes);
    bool has_pending() const { return !m_pending.empty(); }
    // Writes as much of the queue as the terminal takes; false on a write error.
    bool flush();

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_path;
    std::vector<uint8_t> m_pending;
};

}  // namespace unitsim
