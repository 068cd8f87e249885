/*
 * Supplies the fixed ASCII-art start-up picture as one constant C string.
 */
#include "app/startbanner.h"

namespace {
// Every row but the last ends in CR LF; the closing caption line has no line break, so whatever
// the caller writes next decides how it ends.
const char kBanner[] =
    "+-----------------------------------------------------+\r\n"
    "|                                                     |\r\n"
    "|      ####  ####  ##### #   #  ###  #   # #####      |\r\n"
    "|      #   # #   # #     #   # #   # ##  #   #        |\r\n"
    "|      ####  ####  ####  #   # ##### # # #   #        |\r\n"
    "|      #   # #  #  #      # #  #   # #  ##   #        |\r\n"
    "|      ####  #   # #####   #   #   # #   #   #        |\r\n"
    "|                                                     |\r\n"
    "|                      #### #####                     |\r\n"
    "|                     #     #                         |\r\n"
    "|                      ###  ####                      |\r\n"
    "|                         # #                         |\r\n"
    "|                     ####  #####                     |\r\n"
    "|                                                     |\r\n"
    "|      ~ ~ ~   wireless intercom headsets   ~ ~ ~     |\r\n"
    "|                                                     |\r\n"
    "|    ((o))    BS  <---- 2.4 GHz ---->  PU    ((o))    |\r\n"
    "|      |                                       |      |\r\n"
    "|     [=]      USB serial  +  USB HID         [=]     |\r\n"
    "|                                                     |\r\n"
    "|            H E A D S E T    U P G R A D E           |\r\n"
    "|                                                     |\r\n"
    "|                                                     |\r\n"
    "|                                                     |\r\n"
    "|                                                     |\r\n"
    "+-----------------------------------------------------+\r\n"
    "   firmware upgrade for base stations, headsets, RTX and 2.4 GHz";
} // namespace

// The pointer refers to a string literal with static storage, so it stays valid for the whole run
// and must not be freed or written through; each call returns the same text.
const char *start_banner()
{
    return kBanner;
}
