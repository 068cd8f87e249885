#include "ui/uimanage.h"

#include <QCoreApplication>
#include <QDebug>
#include <QPointer>
#include <cstring>

#include "cardflow/cardflow.h"
#include "discovery/cardlookup.h"
#include "discovery/uartprobe.h"
#include "transport/tracelog.h"
#include "ui/devcarddialog.h"

namespace {
const char kModulePath[] = "../K3720_Headset_Upgrade/User/App/uimanage";

template <int N> QString record_text(const char (&field)[N])
{
    return QString::fromLatin1(field, dev_field_len(field));
}
} // namespace

std::atomic<UiManage *> UiManage::s_instance{nullptr};
std::mutex UiManage::s_instance_lock;

UiManage *UiManage::get_instance()
{
    std::lock_guard<std::mutex> locker(s_instance_lock);
    if (s_instance.load() == nullptr) {
        s_instance.store(new UiManage());
        // From now on discovery asks the manager before it probes a port.
        discovery_set_card_lookup(&UiManage::_port_has_card);
    }
    return s_instance.load();
}

bool UiManage::_port_has_card(const QString &port)
{
    // Asked from the scanning thread: never create the manager here (it
    // belongs to the GUI thread).
    if (UiManage *manager = s_instance.load())
        return manager->is_exists(port);
    return false;
}

UiManage *UiManage::existing_instance()
{
    return s_instance.load();
}

void UiManage::destroy_instance()
{
    std::lock_guard<std::mutex> locker(s_instance_lock);
    UiManage *instance = s_instance.exchange(nullptr);
    if (instance == nullptr)
        return;
    discovery_unset_card_lookup(&UiManage::_port_has_card);
    BREVANT_TRACE(kModulePath, "delete");
    delete instance;
}

UiManage::UiManage() : QObject(nullptr) {}

UiManage::~UiManage()
{
    std::lock_guard<std::mutex> locker(m_list_lock);
    qDeleteAll(m_list);
    m_list.clear();
}

int UiManage::Start()
{
    std::lock_guard<std::mutex> locker(m_start_lock);
    if (m_started.load()) {
        BREVANT_TRACE(kModulePath, "Already started");
        return 0;
    }
    // Discovery's signals are connected by their signatures: a functor-less
    // connection leaves nothing of ours behind for the emitting thread to
    // clean up when it is dropped in the middle of an emission.
    m_find_connection = connect(UartProbe::get_instance(), SIGNAL(signal_find_dev()), this, SLOT(slot_find_dev()),
                                Qt::BlockingQueuedConnection);
    m_move_out_connection = connect(UartProbe::get_instance(), SIGNAL(signal_dev_move_out(QString)), this,
                                    SLOT(slot_dev_move_out(QString)));
    {
        std::lock_guard<std::mutex> locker(m_list_lock);
        m_dismissed.clear();
    }
    m_started.store(true);
    return 0;
}

int UiManage::Stop()
{
    {
        std::lock_guard<std::mutex> locker(m_start_lock);
        if (!m_started.load()) {
            BREVANT_TRACE(kModulePath, "Not Start");
            return 0;
        }
        disconnect(m_find_connection);
        disconnect(m_move_out_connection);
        m_started.store(false);
        std::lock_guard<std::mutex> list_locker(m_list_lock);
        m_dismissed.clear();
    }
    // Emitted outside the lock: a card on its upgrade page asks the user and
    // stays open until the answer (the main window waits for such cards).
    QList<QPointer<DevCardDialog>> open;
    for (DevCardDialog *card : cards())
        open << card;
    emit signal_stop();
    // A closed card deletes itself later, through the event loop; at the end
    // of the program that loop has already returned, and the card's engine
    // and update client would never be stopped. Run those deletes now.
    for (const QPointer<DevCardDialog> &card : open) {
        if (card)
            QCoreApplication::sendPostedEvents(card, QEvent::DeferredDelete);
    }
    return 0;
}

int UiManage::StopWithoutAsking()
{
    for (DevCardDialog *card : cards())
        card->quit_without_asking();
    return Stop();
}

bool UiManage::is_exists(QString port)
{
    std::lock_guard<std::mutex> locker(m_list_lock);
    for (const st_card_node *node : m_list) {
        if (record_text(node->info.ComName) == port)
            return true;
    }
    return false;
}

int UiManage::list_add_node(_st_dev_probe_info &info)
{
    _st_DevCardDialog_Cfg cfg = cardflow::card_cfg_for(info);
    qDebug() << "cfg.RtxDev:" << cfg.RtxDev;

    // The node is listed before its card is built, and the lock is not held
    // while the card is built: its constructor may wait for the unit (the
    // country code) and process events meanwhile, which can close another
    // card or announce units again. Discovery and a second announcement
    // already see the port as taken.
    auto *node = new st_card_node;
    std::memcpy(&node->info, &info, sizeof(node->info));
    {
        std::lock_guard<std::mutex> locker(m_list_lock);
        for (const st_card_node *other : m_list) {
            if (std::strncmp(other->info.ComName, info.ComName, DEV_COMNAME_SIZE) == 0) {
                delete node;
                return -1;
            }
        }
        // One card per new unit: a card closed by its user stays closed
        // until the unit is unplugged and plugged in again.
        if (m_dismissed.contains(cfg.ComName)) {
            delete node;
            return -1;
        }
        cfg.Index = m_list.size();
        m_list.append(node);
    }

    auto *card = new DevCardDialog(cfg, nullptr);
    card->setModal(false);
    card->setAttribute(Qt::WA_DeleteOnClose, true);
    // The program lives as long as its main window: closing a card while the
    // main window is hidden must not end it, and closing the main window
    // ends it even with cards open.
    card->setAttribute(Qt::WA_QuitOnClose, false);
    connect(card, &DevCardDialog::signal_Dialog_finished, this, &UiManage::slot_Dialog_finished);
    connect(this, &UiManage::signal_stop, card, &DevCardDialog::slot_close);
    connect(UartProbe::get_instance(), SIGNAL(signal_dev_move_out(QString)), card, SLOT(slot_dev_move_out(QString)));
    connect(card, &DevCardDialog::signal_Translate_Changed, this, &UiManage::signal_Retranslate_all_Dialog);
    connect(this, &UiManage::signal_Retranslate_all_Dialog, card, &DevCardDialog::slot_on_retranslate_this);
    {
        std::lock_guard<std::mutex> locker(m_list_lock);
        node->card = card;
    }
    qDebug("Add a DevCardDialog:%p", static_cast<void *>(card));

    card->show();
    const int offset = kCascadeStepPx * cfg.Index;
    card->move(card->pos() + QPoint(offset, offset));
    return 0;
}

bool UiManage::_remove_node(void *card)
{
    std::lock_guard<std::mutex> locker(m_list_lock);
    for (int i = 0; i < m_list.size(); ++i) {
        st_card_node *node = m_list.at(i);
        if (node->card == nullptr || static_cast<void *>(node->card) != card)
            continue;
        disconnect(node->card, &DevCardDialog::signal_Dialog_finished, this, &UiManage::slot_Dialog_finished);
        disconnect(this, &UiManage::signal_stop, node->card, &DevCardDialog::slot_close);
        disconnect(UartProbe::get_instance(), SIGNAL(signal_dev_move_out(QString)), node->card,
                   SLOT(slot_dev_move_out(QString)));
        m_list.removeAt(i);
        delete node;
        return true;
    }
    return false;
}

void UiManage::list_remove_node(void *card)
{
    _remove_node(card);
}

bool UiManage::list_is_empty()
{
    std::lock_guard<std::mutex> locker(m_list_lock);
    return m_list.isEmpty();
}

int UiManage::list_size()
{
    std::lock_guard<std::mutex> locker(m_list_lock);
    return m_list.size();
}

QList<DevCardDialog *> UiManage::cards()
{
    QList<DevCardDialog *> result;
    std::lock_guard<std::mutex> locker(m_list_lock);
    for (const st_card_node *node : m_list) {
        if (node->card != nullptr)
            result << node->card;
    }
    return result;
}

void UiManage::slot_find_dev()
{
    // A scan pass announced while the program stops opens no card: its
    // emission may only be delivered while discovery is being stopped.
    if (!m_started.load())
        return;
    const QList<_st_dev_probe_info> found = UartProbe::get_instance()->get_dev_info_list();
    for (_st_dev_probe_info info : found) {
        if (!m_started.load())
            return;
        list_add_node(info); // -1: the unit has its card already
    }
}

void UiManage::slot_not_find_dev() {}

void UiManage::slot_dev_move_out(QString port)
{
    std::lock_guard<std::mutex> locker(m_list_lock);
    m_dismissed.remove(port);
}

void UiManage::slot_Dialog_finished(void *card)
{
    qDebug("DevCardDialog finished:%p", card);
    if (m_started.load()) {
        std::lock_guard<std::mutex> locker(m_list_lock);
        for (const st_card_node *node : m_list) {
            if (node->card != nullptr && static_cast<void *>(node->card) == card && !node->card->moved_out())
                m_dismissed.insert(record_text(node->info.ComName));
        }
    }
    // Only the card that really left the list may announce the last one:
    // a card reporting twice must not show the main window twice.
    if (_remove_node(card) && list_is_empty())
        emit signal_UiList_all_finished();
}
