#pragma once
#include <QByteArray>
#include <QString>

#include <cstdint>

#include "upgrade/flashloaderpacket.h"
#include "upgrade/rtxregions.h"
#include "upgrade/upgchannel.h"
#include "upgrade/upgimages.h"

class QDeadlineTimer;
struct st_comm_record;

// The RTX radio stage of a run (rtxupgrade.cpp). The module is reached
// through a session of the communication hub on the unit's port (the engine
// has closed its own port by then): a HUP command puts it into its boot ROM,
// which then takes a preloader and a flash loader as bare bytes; the flash
// loader speaks the packets of flashloaderpacket.h. The SPIHEX image is
// walked twice by RtxRegionWalk: once for the regions to erase, once writing.
// The stage owns its session and its walk; of the run it uses the command
// channel's pauses, stop request and reports only, and sends the images the
// run's pre-flight check read. One object per stage.
class RtxStage
{
public:
    RtxStage(UpgChannel &line, const UpgImageSet &images);

    // The whole stage: 0 on success, -1 on failure.
    int DeviceUpgradeRtxFirmware();

private:
    int send_rtx_upg_start_cmd(void *session);
    bool enter_bootmode();
    bool download_preloader();
    bool change_baudrate(unsigned int rate);
    bool download_flashloader();
    bool check_flash_loader();
    bool upgrade_rtx_erase_sectors();
    bool program_firmware(EM_RTX_RW_EVENT_t mode);
    bool verify_firmware_flash();
    void finish_upgrade();
    bool send_flash_loader_packet(st_rtx_send_packet *p);
    bool flash_loader_msg_unpack(char *buf, unsigned int len, st_rtx_recv_packet *p);
    bool wait_rtx_cfm(unsigned char primitive, unsigned int polls, st_rtx_recv_packet &p);

    enum class RtxPoll { Nothing, Message, Failed };
    bool rtx_run_steps();
    // One read of the session's records; when none is there, sleeps until
    // the session has an event or the deadline passes.
    RtxPoll rtx_poll(char *buf, int size, st_comm_record *rec, const QDeadlineTimer &deadline);
    void rtx_wait_event(const QDeadlineTimer &deadline);
    static QDeadlineTimer rtx_poll_deadline(unsigned int polls);
    bool rtx_write_raw(const char *data, int len);
    bool rtx_write_byte(uint8_t byte);
    bool rtx_wait_raw_byte(uint8_t byte, int polls);
    bool rtx_hup_command(uint8_t cmd, const QByteArray &payload);
    bool rtx_request(st_rtx_send_packet &request, unsigned char confirm, st_rtx_recv_packet &cfm);
    bool stop_requested() const { return m_line.stop_requested(); }

    UpgChannel &m_line;
    const UpgImageSet &m_images;
    const QString m_com_name;
    void *m_rtx_session = nullptr;
    RtxRegionWalk m_rtx_walk;
    st_rtx_send_packet m_rtx_request{};
    st_rtx_recv_packet m_rtx_confirm{};
};
