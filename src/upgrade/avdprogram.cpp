// AVD erase, program and verify over the flash-loader packet layer of
// avdburn.cpp. The image is parsed by HexParse (the engine is its owner);
// AvdRequestBuilder turns the records into write requests and keeps the
// CRC-32 and region that the verification asks the chip about.
#include "upgrade/avdstage.h"

#include <QBuffer>

#include "upgrade/stageprogress.h"
#include "upgrade/upglog.h"

namespace {
constexpr unsigned int kFirmwareErasePolls = 30000;
constexpr unsigned int kSectorErasePolls = 3000;
constexpr unsigned int kWritePolls = 2000;
constexpr unsigned int kCrcPolls = 5000;
} // namespace

const UpgImage &AvdStage::avd_image(const UpgImageSet &images, _CV_PROGRAM_TYPE_E type)
{
    // Any type other than COLA or FIRMWARE, ATT included, maps to the att image; EraseAvdSectors
    // dispatches the same way.
    switch (type) {
    case CV_PROGRAM_COLA:
        return images.avd_cola;
    case CV_PROGRAM_FIRMWARE:
        return images.avd_firmware;
    default:
        return images.avd_att;
    }
}

// What the run's pre-flight check found.
bool AvdStage::isAvdAttFirmwareExists() const
{
    return m_images.avd_att.present();
}

// ---- erase ----

bool AvdStage::EraseAvdSectors(_CV_PROGRAM_TYPE_E type)
{
    UPG_STEP("erase avd sectors, type:") << static_cast<int>(type);
    switch (type) {
    case CV_PROGRAM_COLA:
        return EraseAvdColaSectors();
    case CV_PROGRAM_FIRMWARE:
        return EraseAvdFirmwareSectors();
    default:
        return EraseAvdAttSectors();
    }
}

bool AvdStage::EraseAvdFirmwareSectors()
{
    UPG_STEP("erase avd firmware sectors");
    // The firmware erase is one request of kEraseCountFirmware from the fixed start address,
    // whatever the image size. Its result is only what avd_request returns, with no status-byte
    // check as on the sector path.
    flashloader::fillErase(&m_avd_request, avd::kFirmwareStartAddr, flashloader::kEraseCountFirmware);
    return avd_request(flashloader::EraseCfm, kFirmwareErasePolls, m_avd_confirm);
}

bool AvdStage::EraseAvdColaSectors()
{
    UPG_STEP("erase avd cola sectors");
    return avd_erase_sectors(CV_PROGRAM_COLA);
}

bool AvdStage::EraseAvdAttSectors()
{
    UPG_STEP("erase avd att sectors");
    return avd_erase_sectors(CV_PROGRAM_ATT);
}

bool AvdStage::avd_erase_sectors(_CV_PROGRAM_TYPE_E type)
{
    // One routine serves both types, so the message is picked here; any type other than COLA logs
    // as att.
    const char *failed = type == CV_PROGRAM_COLA ? "erase avd cola sectors failed" : "erase avd att sectors failed";
    const UpgImage &image = avd_image(type);
    // A missing image fails before any request is sent, so nothing is erased.
    if (!image.present())
        return false;
    QVector<avd::EraseRequest> requests;
    if (!avd::eraseRequests(type, image.size(), &requests)) {
        // The count is kept in 8 bits: a wrapped count would leave sectors unerased.
        UPG_LOG << "image too large to erase:" << image.size();
        return false;
    }
    // Requests go one at a time and each waits for its confirm. The first failure stops the loop,
    // leaving earlier groups erased and later ones untouched.
    for (const avd::EraseRequest &r : requests) {
        flashloader::fillErase(&m_avd_request, r.address, r.count);
        if (!avd_request(flashloader::EraseCfm, kSectorErasePolls, m_avd_confirm))
            return false;
        if (!flashloader::confirmStatusOk(m_avd_confirm, flashloader::kEraseCfmStatusIndex)) {
            UPG_LOG << failed;
            return false;
        }
    }
    return true;
}

// ---- program ----

bool AvdStage::ProgramAvdFirmware(_CV_PROGRAM_TYPE_E type)
{
    UPG_STEP("program avd firmware, type:") << static_cast<int>(type);
    // m_hex_image is what FileOpen reads during DoParse, so it must be set before parsing starts.
    m_hex_image = avd_image(type);
    m_avd_builder.setPortName(m_com_name);
    // Each full or final write request goes out over the packet layer and must be answered by a
    // WriteCfm within kWritePolls. The builder checks the opcode and status byte itself.
    m_avd_builder.setExchange([this](_cv_avd_send_packet_t &request, _cv_avd_recv_packet_t &confirm) {
        return SendAvdFlashloaderPacket(&request) && WaitAvdFlashloaderCfm(flashloader::WriteCfm, kWritePolls, confirm);
    });
    // reset comes after the exchange is set and before DoParse. It clears the CRC and region state
    // that VerifyAvd later reads for this type.
    m_avd_builder.reset(type);
    // This is the stage's own request buffer, used by the erase and CRC requests, not the
    // builder's write requests.
    m_avd_request.head = flashloader::kPacketHead;
    return DoParse();
}

bool AvdStage::FileOpen()
{
    if (!m_hex_image.present())
        return false;
    // The copy the pre-flight check read and walked, not the file as it is now.
    hex_file = std::make_unique<QBuffer>();
    hex_file->setData(m_hex_image.bytes());
    if (!hex_file->open(QIODevice::ReadOnly)) {
        qDebug() << "open hex file failed!";
        hex_file.reset();
        return false;
    }
    // The size is the denominator of the progress fraction in HexParseCallBack; progress is
    // reported only while it is above 0.
    m_hex_file_size = hex_file->size();
    return true;
}

int AvdStage::FileRead(unsigned char *buf, int size)
{
    // After a stop request every read reports -1 instead of data, as it does before a successful
    // FileOpen.
    if (!hex_file || !hex_file->isOpen() || stop_requested())
        return -1;
    return static_cast<int>(hex_file->read(reinterpret_cast<char *>(buf), size));
}

void AvdStage::FileClose()
{
    if (hex_file && hex_file->isOpen())
        hex_file->close();
}

bool AvdStage::HexParseCallBack(int type, unsigned char *data, int len, unsigned int addr)
{
    // A builder failure, such as a bad record or a refused write, returns before progress is
    // reported.
    if (!m_avd_builder.HexParseCallBack(type, data, len, addr))
        return false;
    if (hex_file && hex_file->isOpen() && m_hex_file_size > 0) {
        // Progress follows how far the reader has got through the image bytes (pos over
        // m_hex_file_size) on top of m_avd_progress_base, not how many requests the chip has
        // confirmed.
        m_line.progress(StageProgress::avd_program(m_avd_progress_base, hex_file->pos(), m_hex_file_size));
    }
    return true;
}

bool AvdStage::SendAvdFirmwarePacket()
{
    return m_avd_builder.SendAvdFirmwarePacket();
}

// ---- verify ----

bool AvdStage::VerifyAvd(_CV_PROGRAM_TYPE_E type)
{
    UPG_STEP("verify avd, type:") << static_cast<int>(type);
    switch (type) {
    case CV_PROGRAM_FIRMWARE:
        return VerifyAvdFirmware();
    case CV_PROGRAM_COLA:
        return VerifyAvdCola();
    case CV_PROGRAM_ATT:
        return VerifyAvdAtt();
    }
    // A type outside the three falls out of the switch and fails without any request.
    return false;
}

bool AvdStage::VerifyAvdFirmware()
{
    UPG_STEP("verify avd firmware");
    return avd_verify(CV_PROGRAM_FIRMWARE, "firmware");
}

bool AvdStage::VerifyAvdCola()
{
    UPG_STEP("verify avd cola");
    return avd_verify(CV_PROGRAM_COLA, "cola");
}

bool AvdStage::VerifyAvdAtt()
{
    UPG_STEP("verify avd att");
    return avd_verify(CV_PROGRAM_ATT, "att");
}

bool AvdStage::avd_verify(_CV_PROGRAM_TYPE_E type, const char *name)
{
    if (m_avd_builder.programType() != type) {
        // Only the image just programmed has a region and a CRC to compare.
        UPG_LOG << "verify avd" << name << "without programming it";
        return false;
    }
    uint32_t address = 0;
    uint32_t length = 0;
    // The address is the fixed start for the type, and the length is the size the builder recorded
    // at end of file.
    m_avd_builder.crcRegion(&address, &length);
    flashloader::fillCrc(&m_avd_request, address, length);
    if (!avd_request(flashloader::CrcCfm, kCrcPolls, m_avd_confirm))
        return false;
    const uint32_t expected = m_avd_builder.expectedCrc();
    uint32_t chip = 0;
    // A confirm that carries no CRC is logged as "none" and fails, apart from the mismatch case
    // below.
    if (!flashloader::confirmCrc(m_avd_confirm, &chip)) {
        UPG_LOG << (QByteArray("verify avd ") + name + " fail! crc: none").constData() << " STD crc:"
                << upg_hex8(expected).constData();
        return false;
    }
    if (chip == expected) {
        UPG_LOG << (QByteArray("verify avd ") + name + " ok! crc:").constData() << upg_hex8(chip).constData();
        return true;
    }
    UPG_LOG << (QByteArray("verify avd ") + name + " fail! crc:").constData() << upg_hex8(chip).constData()
            << " STD crc:" << upg_hex8(expected).constData();
    return false;
}
