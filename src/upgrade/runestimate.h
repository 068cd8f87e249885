#pragma once
// How long an upgrade run has left, for a person watching it (the card's
// upgrading page, update's live line, the station's table).
//
// The engine's percentages stand still for seconds at a time (the pauses the
// protocol prescribes, a chip's erase, the RTX hand-over), so the time left
// is not read from them. It comes from a model of the protocol, the same one
// the benchmark's floor counts: the bytes each step sends and receives at
// the line speed in force, the pauses the protocol prescribes and the flash
// work of the unit's chips. The model cuts the run into stretches, each
// ending at a percentage the engine reports. As the run goes, the time it
// took so far against the model's time for the same work corrects the rest
// (a slow line, a slow chip), and between two percentages the time left
// counts down with the clock, so it changes every second.
//
// Plain values, no clock of their own: the caller hands in the time of each
// event and of each look (milliseconds from any fixed start), so recorded
// runs can be replayed. Not thread-safe; one owner.
#include <QList>
#include <QString>
#include <QtGlobal>

struct _st_dev_ver_info;

namespace runestimate {

// Where a run is, as a person reads it.
enum class RunStage {
    Preparing,    // images checked, port opened, country code, the prelude
    Mcu,
    Dsp,
    Avd,          // the AVD chip
    Rtx,          // the RTX radio module
    Restarting,   // the run ended; the unit restarts
    Checking,     // the unit is identified again and its versions compared
};

// What a run will send, as the model needs it (bytes).
struct RunShape
{
    bool mcu = false;   // the MCU and DSP stages run
    bool avd = false;   // the AVD stage runs
    bool rtx = false;   // the RTX stage runs
    qint64 mcu_bytes = 0;
    qint64 dsp_bytes = 0;
    qint64 avd_preloader_bytes = 0;
    qint64 avd_flashloader_bytes = 0;
    // Data bytes (not text) of the AVD images: firmware (DA), Conf, att (0: none).
    qint64 avd_firmware_bytes = 0;
    qint64 avd_conf_bytes = 0;
    qint64 avd_att_bytes = 0;
    // Text bytes of the Conf and att files (their erase is counted by the file).
    qint64 avd_conf_file_bytes = 0;
    qint64 avd_att_file_bytes = 0;
    qint64 rtx_preloader_bytes = 0;
    qint64 rtx_flashloader_bytes = 0;
    qint64 rtx_image_bytes = 0;   // data bytes of the SPIHEX image
};

// The shape of a run of these versions from the package on disk: the files
// the engine will send (their sizes; a missing file counts 0). The stages
// follow the engine's decision (a version that differs).
RunShape shape_from_package(const _st_dev_ver_info &info, bool rtx);

// Data bytes of the data records of an Intel-HEX or SPIHEX text.
qint64 hex_data_bytes(const QByteArray &text);

// One stretch of a run: it ends when the engine reports to_percent (or, for
// the last two, when the engine's run ends and when the read-back ends);
// model_ms is its modelled time.
struct Stretch
{
    int to_percent;
    double model_ms;
};
constexpr int kEngineDone = 101;    // the engine reported its success
constexpr int kReadBackDone = 102;  // the unit was read back

// The modelled stretches of a run of this shape, in the order the engine
// reports them, ending with kEngineDone and kReadBackDone.
QList<Stretch> model(const RunShape &shape);
// Modelled time of the whole run, ms.
double model_total_ms(const QList<Stretch> &stretches);

class RunEstimate
{
public:
    explicit RunEstimate(const QList<Stretch> &stretches = QList<Stretch>());

    // The run started (the engine was started) at now_ms.
    void start(qint64 now_ms);
    // The engine reported a percentage (the same again changes nothing).
    void progress(int percent, qint64 now_ms);
    // The engine's run ended with success: the read-back follows.
    void engine_done(qint64 now_ms);

    // Time left from now_ms (not before the last event), ms, at least 0.
    qint64 remaining_ms(qint64 now_ms) const;
    // How the run has gone against the model so far: its time over the
    // model's for the same work (1 until enough is done to tell).
    double correction() const;
    bool started() const { return m_started; }

private:
    int current_index() const;     // the stretch under way
    double stretch_from(int index) const;

    QList<Stretch> m_stretches;
    bool m_started = false;
    qint64 m_start_ms = 0;
    qint64 m_last_ms = 0;          // time of the last event
    int m_percent = -1;            // last percentage reported (-1: none yet)
};

// Time left as a person reads it: "0:42", "1:05", "12:00".
QString format_left(qint64 ms);

// --- Replaying a recorded run (the benchmark, the tests) ---

// A percentage the engine reported, and when (ms from the run's start).
struct Recorded
{
    qint64 ms;
    int percent;
};

struct ReplayFigures
{
    // Per fraction of the run's real time asked for: |time left shown -
    // time really left| / time really left.
    QList<double> errors;
    // The longest time the upgrading page's figures (percentage and time
    // left, to the second) stood unchanged, ms.
    qint64 longest_still_ms = 0;
};

// Replays a run that reported these percentages and ended (its engine
// reported success) at end_ms against the stretches (up to kEngineDone:
// the read-back is not part of a recording).
ReplayFigures replay(const QList<Stretch> &stretches, const QList<Recorded> &run, qint64 end_ms,
                     const QList<double> &fractions);

// A shape as one line of "key=value" words, and back (false: not one).
QString shape_text(const RunShape &shape);
bool shape_from_text(const QString &text, RunShape *shape);

}  // namespace runestimate
