#pragma once

// Every key of the settings file (settings/azM3NDAuaW5p), in one place. Read
// and written through SettingManage; a key's meaning is given once, here.

// Network (the update client).
constexpr char kKeyNet[] = "Config/Net";   // which host of kKeyHosts: 0..3
constexpr const char *kKeyHosts[] = {"Config/TestNet", "Config/InlandNet", "Config/OverseasNet", "Config/RUSNet"};
// 1: the package already unpacked beside the program is used, nothing is
// downloaded and the download directory is not cleared.
constexpr char kKeyLocalUpgrade[] = "Config/LocalUpgrade";
// Set on purpose by a service technician only: 1 turns off the check of the
// download server's TLS certificate.
constexpr char kKeyDisableTlsVerify[] = "Config/DisableTlsVerify";
// Time limit of each request in milliseconds (and the longest a download may
// go without receiving data); the default applies when absent or not positive.
constexpr char kKeyRequestTimeoutMs[] = "Config/RequestTimeoutMs";
// Lowers the largest archive downloaded, in bytes; never raises it.
constexpr char kKeyMaxDownloadBytes[] = "Config/MaxDownloadBytes";

// Windows and cards.
constexpr char kKeyLanguage[] = "Config/Language";   // 0 Chinese, 1 English, 2 Russian
constexpr char kKeyLogo[] = "Config/Logo";
constexpr char kKeyMsFunc[] = "Config/MS_Func";   // non-zero: the role switch is offered
constexpr char kKeyShowComName[] = "Config/ShowComName";
constexpr char kKeyShowCountryCode[] = "Config/ShowCountryCode";
constexpr char kKeyVersion[] = "Version/V";   // the program's version text

// Country code of units with an RTX module.
constexpr char kKeySetCountryCode[] = "Config/SetCountryCode";   // 1: written before an upgrade
constexpr char kKeyCountryCode[] = "Config/CountryCode";         // hexadecimal, optional "0x"
