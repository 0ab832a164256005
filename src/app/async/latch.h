#pragma once

#include <QMetaObject>
#include <QObject>

#include <coroutine>
#include <memory>
#include <utility>

namespace bridge {

// A one-shot gate that one coroutine waits on: `co_await latch.wait()` resumes
// when open() is called (at once when it already was). Keep it in the waiting
// coroutine's frame.
class Latch
{
public:
    Latch() = default;
    Latch(const Latch &) = delete;
    Latch &operator=(const Latch &) = delete;

    void open()
    {
        if (m_open)
            return;
        m_open = true;
        if (auto h = std::exchange(m_waiter, {}))
            h.resume();
    }
    [[nodiscard]] bool isOpen() const { return m_open; }

    // Opens on a later turn of the event loop, so the waiter never resumes
    // inside `context`'s own signal emission, where it might delete it. A call
    // still queued when the latch or the context is gone does nothing.
    void openLater(QObject *context)
    {
        QMetaObject::invokeMethod(
            context,
            [alive = std::weak_ptr<Latch *>(m_self)] {
                if (auto self = alive.lock())
                    (*self)->open();
            },
            Qt::QueuedConnection);
    }

    struct Awaiter
    {
        Latch *latch;
        bool await_ready() const noexcept { return latch->m_open; }
        void await_suspend(std::coroutine_handle<> h) noexcept { latch->m_waiter = h; }
        void await_resume() const noexcept {}
    };
    [[nodiscard]] Awaiter wait() { return Awaiter{this}; }

private:
    bool m_open = false;
    std::coroutine_handle<> m_waiter;
    std::shared_ptr<Latch *> m_self = std::make_shared<Latch *>(this);
};

} // namespace bridge
