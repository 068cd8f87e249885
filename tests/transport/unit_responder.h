/*
 * A std::thread, started by the constructor and stopped and joined by the destructor, polls the
 * master descriptor. Each byte read goes to a Hup unpacker, and each completed frame is answered
 * with a packed frame; answered() counts answers written in full.
 */
#pragma once
// A unit played on its own thread: answers every HUP frame from the program
// with a frame of the same command and the payload "ok" + the port's tag.

#include <QByteArray>
#include <atomic>
#include <memory>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include "transport/hup.h"

class UnitResponder
{
public:
    UnitResponder(int master_fd, QByteArray tag) : m_fd(master_fd), m_tag(std::move(tag))
    {
        m_thread = std::thread([this] { run(); });
    }
    ~UnitResponder()
    {
        // The loop checks m_stop on every turn and poll() waits at most 20 ms, so join() returns
        // within about one poll interval.
        m_stop.store(true);
        m_thread.join();
    }
    int answered() const { return m_answered.load(); }

private:
    void run()
    {
        Hup hup(false);
        auto payload = std::make_unique<databuf>();
        auto frame = std::make_unique<packegebuf>();
        while (!m_stop.load()) {
            pollfd p{m_fd, POLLIN, 0};
            // A timeout, an error or no readable data just loops back to check m_stop.
            if (::poll(&p, 1, 20) <= 0 || (p.revents & POLLIN) == 0)
                continue;
            char buf[512];
            // A failed read returns -1, so the loop below runs zero times.
            const ssize_t n = ::read(m_fd, buf, sizeof(buf));
            for (ssize_t i = 0; i < n; ++i) {
                char cmd = 0;
                unsigned short len = 0;
                // The unpacker keeps its state between reads, so a frame split across reads is
                // still assembled.
                if (hup.hup_unpack(buf[i], &cmd, payload.get(), &len) != Hup::UnpackFrame)
                    continue;
                QByteArray answer = "ok" + m_tag;
                const int size = hup.hup_pack(cmd, answer.data(), static_cast<unsigned short>(answer.size()), frame.get());
                if (::write(m_fd, frame->buf, size_t(size)) == size)
                    m_answered.fetch_add(1);
            }
        }
    }

    int m_fd;
    QByteArray m_tag;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_answered{0};
    std::thread m_thread;
};
