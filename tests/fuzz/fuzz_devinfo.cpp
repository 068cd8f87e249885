// Identification answers as discovery receives them: a hub FIFO record
// (port name, kind, command, length, payload) that discovery decodes into a
// device-information record. The record's texts are read within their
// fields, the role and RTX flag follow the device type, and only known types
// are listed.
#include "fuzz_common.h"
#include "discovery/devtype.h"
#include "discovery/uartprobe.h"
#include "transport/communication.h"

#include <cstring>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::silence_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *buf = reinterpret_cast<const char *>(data);
    st_comm_record rec;
    const bool parsed = comm_record_parse(buf, static_cast<int>(size), rec);
    if (parsed) {
        FUZZ_CHECK(rec.payload.size() <= static_cast<int>(size) - COMM_RECORD_HEADER_SIZE);
        FUZZ_CHECK(rec.com_name.toUtf8().size() <= COMM_RECORD_NAME_SIZE * 3);
    }
    // The payload as discovery takes it: from a parsed record, or the raw
    // bytes behind a fixed port name when the record does not parse.
    QByteArray name = parsed ? rec.com_name.toUtf8() : QByteArray("/dev/ttyFUZZ");
    QByteArray payload = parsed ? rec.payload : QByteArray(buf, static_cast<int>(size));
    UartProbe *probe = UartProbe::get_instance();
    probe->list_clear();
    probe->list_add_dev_info(name.data(), payload.data(), payload.size());
    const QList<_st_dev_probe_info> list = probe->get_dev_info_list();
    FUZZ_CHECK(list.size() <= 1);
    FUZZ_CHECK(list.isEmpty() || payload.size() >= DEV_ID_PAYLOAD_SIZE);
    for (const _st_dev_probe_info &info : list) {
        FUZZ_CHECK(dev_field_len(info.ComName) < DEV_COMNAME_SIZE);
        FUZZ_CHECK(dev_field_text(info.DevType).size() <= DEV_TEXT_SIZE);
        FUZZ_CHECK(dev_field_text(info.McuVer).size() <= DEV_TEXT_SIZE);
        FUZZ_CHECK(dev_field_text(info.HdVer).size() <= DEV_TEXT_SIZE);
        FUZZ_CHECK(dev_field_text(info.AvdVer).size() <= DEV_TEXT_SIZE);
        FUZZ_CHECK(info.BsPu <= DevRoleOther);
        _st_dev_probe_info copy = info;
        FUZZ_CHECK(dev_type_classify(copy));
        FUZZ_CHECK(std::memcmp(&copy, &info, sizeof(copy)) == 0);
    }
    probe->list_clear();
    return 0;
}
