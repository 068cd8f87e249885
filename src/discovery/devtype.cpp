#include "discovery/devtype.h"

namespace {

// How RtxDev is set for a device type.
enum EM_RTX_RULE_t {
    RtxAsReceived, // the unit's own RTX byte
    RtxForced,     // the type always carries the RTX radio
};

struct st_dev_type_rule
{
    const char *substring;
    EM_DEV_ROLE_t role;
    EM_RTX_RULE_t rtx;
};

// Searched in this order; the first substring found in the type text decides.
const st_dev_type_rule kDevTypeRules[] = {
    {"k3720-BS", DevRoleBase, RtxAsReceived},
    {"k3720-PU", DevRolePortable, RtxAsReceived},
    {"k3720pro-BS", DevRoleBase, RtxForced},
    {"k3720pro-PU", DevRolePortable, RtxForced},
    {"k3720-XX", DevRoleOther, RtxAsReceived},
    {"k3760-PU", DevRolePortable, RtxForced},
};

} // namespace

bool dev_type_classify(_st_dev_probe_info &info)
{
    const QByteArray type = dev_field_text(info.DevType);
    for (const st_dev_type_rule &rule : kDevTypeRules) {
        if (!type.contains(rule.substring))
            continue;
        info.BsPu = rule.role;
        if (rule.rtx == RtxForced)
            info.RtxDev = 1;
        return true;
    }
    return false;
}
