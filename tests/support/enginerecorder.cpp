/*
 * Records the upgrade engine's finished, progress and country-code signals into lists guarded by
 * one mutex. attach uses direct connections, so each lambda runs on the emitting thread and
 * appends under the lock; the accessors copy a list under the same lock.
 */
#include "enginerecorder.h"

#include "upgrade/upgradedev.h"

namespace testsupport {

void EngineRecorder::attach(UpgradeDev *dev)
{
    QObject::connect(dev, &UpgradeDev::signal_upg_finished, dev, [this](bool ok) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_finished << ok;
    }, Qt::DirectConnection);
    QObject::connect(dev, &UpgradeDev::signal_upg_progress, dev, [this](int v) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_progress << v;
    }, Qt::DirectConnection);
    QObject::connect(dev, &UpgradeDev::signal_set_country_code, dev, [this](uint32_t c) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_codes << c;
    }, Qt::DirectConnection);
}

namespace {
// Copies element by element so the result has its own storage instead of sharing the member list's
// data.
template <class T> QList<T> unshared(const QList<T> &in)
{
    QList<T> out;
    out.reserve(in.size());
    for (const T &v : in)
        out.append(v);
    return out;
}
}  // namespace

QList<bool> EngineRecorder::finished() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return unshared(m_finished);
}

QList<int> EngineRecorder::progress() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return unshared(m_progress);
}

QList<uint32_t> EngineRecorder::codes() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return unshared(m_codes);
}

}  // namespace testsupport
