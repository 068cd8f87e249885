#pragma once
#include <QBuffer>
#include <QString>

#include <cstdint>
#include <initializer_list>
#include <memory>

#include "upgrade/avdrequest.h"
#include "upgrade/hexparse.h"
#include "upgrade/upgchannel.h"
#include "upgrade/upgimages.h"

// The AVD radio stage of a run: the chip's boot ROM, the preloader, the
// loader speed, the flash loader and its packet layer (avdburn.cpp), then
// erase, program and verify of each image (avdprogram.cpp), and the finish
// command. It owns its own state (requests, confirmation, the HEX walk) and
// talks to the unit only through the run's command channel; it sends the
// images the run's pre-flight check read. One object per stage.
class AvdStage : public HexParse
{
public:
    AvdStage(UpgChannel &line, const UpgImageSet &images);

    // The firmware, then Conf and, when the package has one, att; then the
    // finish command. True when every image was written and verified.
    bool AvdBurn();

    // The image of a program type in a run's image set.
    static const UpgImage &avd_image(const UpgImageSet &images, _CV_PROGRAM_TYPE_E type);

private:
    // Tests reach single steps through this one class (tests/support).
    friend class UpgradeDevTestAccess;

    void set_step(const char *step) { m_line.set_step(step); }
    bool stop_requested() const { return m_line.stop_requested(); }

    bool AvdProgram(_CV_PROGRAM_TYPE_E type);
    bool avd_program_steps(_CV_PROGRAM_TYPE_E type);
    bool SendAvdEnterBootMode(unsigned char retries);
    bool SendAvdEnterBootModeCmd();
    bool CheckIfAvdEnterBootMode();
    bool DownloadAvdPreloader();
    bool SendAvdPreloaderFileSize();
    bool SendAvdPreloaderFileSizeCmd(unsigned short size);
    bool SendAvdPreloaderFile();
    bool SendAvdPreloaderFileEndDNLDCmd();
    bool SendAvdPreloaderStartCmd();
    bool AvdChangeBaudrate(unsigned int rate);
    bool SendAvdChangeBaudrateCmd(unsigned int rate);
    bool CheckIfAvdBaudrateChanged(unsigned int rate);
    bool DownloadAvdFlashloader();
    bool SendAvdFlashloaderFileSize();
    bool SendAvdFlashloaderFileSizeCmd(unsigned short size);
    bool SendAvdFlashloaderFile();
    bool CheckAvdFlashloader();
    bool SendAvdReadSWVersionCmd();
    bool WriteAvdFlashloaderConfig();
    bool ReadAvdFlashloaderProprietaryData();
    bool SendAvdFlashloaderPacket(_cv_avd_send_packet_t *p);
    bool UnpackAvdFlashloaderMsg(char *buf, unsigned int len, _cv_avd_recv_packet_t *p);
    bool WaitAvdFlashloaderCfm(unsigned char primitive, unsigned int polls, _cv_avd_recv_packet_t &p);
    bool SendFinishAvdBurnCmd();
    bool EraseAvdSectors(_CV_PROGRAM_TYPE_E type);
    bool EraseAvdFirmwareSectors();
    bool EraseAvdColaSectors();
    bool EraseAvdAttSectors();
    bool ProgramAvdFirmware(_CV_PROGRAM_TYPE_E type);
    bool HexParseCallBack(int type, unsigned char *data, int len, unsigned int addr) override;
    bool FileOpen() override;
    int FileRead(unsigned char *buf, int size) override;
    void FileClose() override;
    bool SendAvdFirmwarePacket();
    bool VerifyAvd(_CV_PROGRAM_TYPE_E type);
    bool VerifyAvdFirmware();
    bool VerifyAvdCola();
    bool VerifyAvdAtt();
    bool isAvdAttFirmwareExists() const;

    bool avd_set_baudrate(int rate);
    bool avd_send_boot_bytes(std::initializer_list<uint8_t> bytes);
    // Exactly one byte equal to expected within timeout_ms.
    enum class AvdAnswer { Expected, Other, Nothing };
    AvdAnswer avd_wait_byte(uint8_t expected, int max_bytes, int timeout_ms);
    // avd_wait_byte that logs other_log for a wrong answer and timeout_log
    // (when given) for none.
    bool avd_expect_byte(uint8_t expected, int max_bytes, int timeout_ms, const char *other_log,
                         const char *timeout_log = nullptr);
    bool avd_send_image(const UpgImage &image, int chunk_bytes, int pause_ms, const char *open_err,
                        const char *read_err, uint8_t *xor_value);
    bool avd_request(uint8_t confirm, unsigned int polls, _cv_avd_recv_packet_t &cfm);
    bool avd_erase_sectors(_CV_PROGRAM_TYPE_E type);
    bool avd_verify(_CV_PROGRAM_TYPE_E type, const char *name);
    const UpgImage &avd_image(_CV_PROGRAM_TYPE_E type) const { return avd_image(m_images, type); }

    UpgChannel &m_line;
    const UpgImageSet &m_images;
    const QString m_com_name;   // opens every log line (UPG_LOG)
    int m_avd_progress_base = 0;
    _cv_avd_send_packet_t m_avd_request{};
    _cv_avd_recv_packet_t m_avd_confirm{};
    AvdRequestBuilder m_avd_builder;
    UpgImage m_hex_image;
    std::unique_ptr<QBuffer> hex_file;
    qint64 m_hex_file_size = 0;
};
