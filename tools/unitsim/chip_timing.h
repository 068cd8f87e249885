#pragma once
// How long the simulated units' flash takes. The unit model adds these to the
// time a unit is busy before it answers; a paced simulator waits them out,
// an unpaced one only counts them (UnitSimulator::line_stats).
//
// Figures (typical data-sheet values of the parts these units carry):
//   MCU and DSP images: the MCU programs each 1024-byte packet into its own
//     flash or the DSP's serial flash before it answers: 6 ms per packet. The
//     application area is erased after the start command, inside the pause
//     the program keeps after it, so the start answer is not delayed.
//   AVD and RTX radio chips (serial NOR flash behind the flash loader):
//     an erase clears whole 64 KiB blocks at 150 ms each and the rest in
//     4096-byte sectors at 40 ms each; page programming 0.75 ms per 256
//     bytes (3 us per byte); a CRC over the flash is read at bus speed and
//     not counted.
namespace unitsim {

constexpr long kMcuPacketWriteUs = 6000;
constexpr long kSectorEraseUs = 40000;
constexpr long kSectorBytes = 4096;
constexpr long kBlockEraseUs = 150000;
constexpr long kBlockBytes = 65536;
constexpr long kFlashWriteUsPerByte = 3;

// Time to erase bytes of flash: whole blocks, then sectors.
constexpr long erase_us(long bytes)
{
    return bytes / kBlockBytes * kBlockEraseUs + (bytes % kBlockBytes + kSectorBytes - 1) / kSectorBytes * kSectorEraseUs;
}

}  // namespace unitsim
