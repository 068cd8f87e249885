#pragma once
// The percentages an upgrade run reports, in one place.
//
// A run without radio stage spreads the prelude, the MCU and the DSP stage
// over 0..100. A run with a radio stage (AVD or RTX) halves those points, each
// part by integer division as the bar always did, and gives the radio stage
// the second half with points of its own (51..100).
#include <QtGlobal>

#include "upgrade/avdrequest.h"

class StageProgress
{
public:
    explicit StageProgress(bool radio_stage_follows = false) : m_div(radio_stage_follows ? 2 : 1) {}

    int divisor() const { return m_div; }

    // Prelude (finishing an interrupted AVD burn).
    enum PreludePoint { PreludeStart = 0, PreludeMid = 12, PreludeEnd = 14 };
    int prelude(PreludePoint p) const { return p / m_div; }

    // MCU stage, on the scale of a run without radio stage.
    enum McuPoint { McuStarted = 16, McuRestarted = 18, McuSizeSent = 20, McuImageFrom = 22, McuImageSent = 48,
                    McuDone = 50 };
    int mcu(McuPoint p) const { return p / m_div; }
    // While the image goes out: from McuImageFrom over kMcuImageSpan by the sent fraction.
    int mcu_image(double sent) const { return static_cast<int>(McuImageFrom / m_div + (kMcuImageSpan / m_div) * sent); }

    // DSP stage: its base plus a step, each divided.
    enum DspPoint { DspStarted = 2, DspSizeSent = 4, DspImageSent = 48 };
    int dsp(DspPoint p) const { return kDspBase / m_div + p / m_div; }
    int dsp_image(double fraction) const
    {
        return static_cast<int>((kDspImageSpan / m_div) * fraction + (kDspBase / m_div + DspSizeSent / m_div));
    }
    int dsp_done() const { return 2 * (kDspBase / m_div); }

    // AVD stage: each image (firmware, Conf, att) runs the same steps from a
    // base of its own; Conf's base depends on whether att follows.
    enum AvdPoint { AvdBootMode = 1, AvdPreloaderStarted = 2, AvdFlashloader = 3, AvdChecked = 4, AvdErased = 5,
                    AvdProgramFrom = 6, AvdDone = 16 };
    static int avd_base(_CV_PROGRAM_TYPE_E image, bool att_follows)
    {
        switch (image) {
        case CV_PROGRAM_FIRMWARE:
            return kAvdBase;
        case CV_PROGRAM_COLA:
            return kAvdBase + (att_follows ? kColaAfterFirmwareWithAtt : kColaAfterFirmwareAlone);
        default:
            return kAvdBase + kColaAfterFirmwareWithAtt + kAttAfterCola;
        }
    }
    static int avd(int base, AvdPoint p) { return base + p; }
    // While the image is programmed: ten steps by the part of the HEX text read.
    static int avd_program(int base, qint64 read, qint64 size)
    {
        return base + AvdProgramFrom + static_cast<int>(read * kAvdProgramSteps / size);
    }

    // RTX stage: fixed points after each step.
    enum RtxPoint { RtxBootMode = 51, RtxPreloader = 55, RtxBaudRate = 58, RtxFlashLoader = 60, RtxChecked = 65,
                    RtxErased = 75, RtxProgrammed = 95, RtxVerified = 100 };

private:
    static constexpr int kMcuImageSpan = 26;
    static constexpr int kDspBase = 50;
    static constexpr int kDspImageSpan = 44;
    static constexpr int kAvdBase = 50;
    static constexpr int kColaAfterFirmwareWithAtt = 16;
    static constexpr int kAttAfterCola = 18;
    static constexpr int kColaAfterFirmwareAlone = 34;
    static constexpr int kAvdProgramSteps = 10;
    int m_div;
};
