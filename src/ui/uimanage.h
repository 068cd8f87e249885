#pragma once
#include <QList>
#include <QSet>
#include <QMetaObject>
#include <QObject>
#include <QString>

#include <atomic>
#include <mutex>

#include "discovery/devprobeinfo.h"
#include "cardflow/devcardcfg.h"

class DevCardDialog;

// One open card and the record of the unit it was opened for.
struct st_card_node
{
    DevCardDialog *card = nullptr; // not owned: the card deletes itself on close
    _st_dev_probe_info info;       // byte-for-byte copy of discovery's record
};

// Owner of the device cards: turns every newly identified unit into one
// DevCardDialog, keeps the list of open cards, tells discovery whether a port
// already has a card and tells the main window when the last card has closed.
// Relays a language change made on one card to all cards.
//
// Lives on the GUI thread. Discovery announces units through a blocking
// queued connection, so the cards of one scan pass exist before its thread
// goes on; is_exists() is called from discovery's scanning thread. The card
// list is guarded by its own lock, which no signal is emitted under.
class UiManage : public QObject
{
    Q_OBJECT
public:
    static constexpr int kCascadeStepPx = 25; // offset of each further card

    static UiManage *get_instance();
    // Only once discovery has stopped: its threads reach the manager through
    // the question it registered with discovery at its creation.
    static void destroy_instance();
    // The instance if one exists; never creates it (the manager must be
    // created on the GUI thread).
    static UiManage *existing_instance();

    int Start();
    // Closes every open card (a card in the middle of an upgrade asks first)
    // and stops listening to discovery. Cards closed here are deleted before
    // it returns, so their engines have stopped even when the event loop has
    // already ended.
    int Stop();
    // Stop() for an end the user did not choose at a card (the system asked
    // the program to end): a card in the middle of an upgrade gets its quit
    // question answered "yes" instead of waiting for someone to answer it.
    int StopWithoutAsking();
    bool is_started() const { return m_started.load(); }

    bool is_exists(QString port);
    int list_add_node(_st_dev_probe_info &info);
    void list_remove_node(void *card);
    bool list_is_empty();
    int list_size();
    // The open cards, in order of creation.
    QList<DevCardDialog *> cards();

signals:
    void signal_UiList_all_finished();
    void signal_stop();
    void signal_Retranslate_all_Dialog();

public slots:
    void slot_find_dev();
    void slot_not_find_dev();
    void slot_Dialog_finished(void *card);
    // A unit left: a card its user closed may open again when it returns.
    void slot_dev_move_out(QString port);

private:
    UiManage();
    ~UiManage() override;

    bool _remove_node(void *card);
    // Discovery's question "does this port have a card?" (see
    // discovery/cardlookup.h), registered when the manager is created.
    static bool _port_has_card(const QString &port);

    std::atomic<bool> m_started{false};
    std::mutex m_start_lock; // serialises Start() and Stop(); never held with m_list_lock
    QMetaObject::Connection m_find_connection;

    std::mutex m_list_lock; // guards m_list; discovery's thread takes it in is_exists()
    QList<st_card_node *> m_list;
    // Ports whose card the user closed while the unit stayed plugged in: no
    // new card for them until discovery reports the unit gone. Guarded by
    // m_list_lock; emptied by Start() and Stop().
    QSet<QString> m_dismissed;
    QMetaObject::Connection m_move_out_connection;

    static std::atomic<UiManage *> s_instance;
    static std::mutex s_instance_lock;
};
