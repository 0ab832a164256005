#pragma once

#include <QObject>
#include <QPointer>

#include <QCoro/QCoroTask>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace bridge {

// One running operation that any number of callers join: each `wait()`
// completes when it ends and rethrows its error, whenever the caller came.
class SharedOperation : public std::enable_shared_from_this<SharedOperation>
{
public:
    // Runs `task` (already started, as every QCoro task is). `onDone` runs
    // when it ends, before any waiter resumes.
    static std::shared_ptr<SharedOperation> start(QCoro::Task<> task,
                                                  std::function<void()> onDone = {})
    {
        auto operation = std::shared_ptr<SharedOperation>(new SharedOperation);
        run(std::move(task), operation, std::move(onDone));
        return operation;
    }

    // The operation running in `slot`, or else a new one from `make`, kept
    // in `slot` until it ends. `owner` holds the slot; once it is gone the
    // slot is left alone.
    static std::shared_ptr<SharedOperation> joinOrStart(std::shared_ptr<SharedOperation> &slot,
                                                        QObject *owner,
                                                        const std::function<QCoro::Task<>()> &make)
    {
        return joinOrStart(
            slot, [alive = QPointer<QObject>(owner)] { return !alive.isNull(); }, make);
    }
    // The same, for an owner that says itself whether it is still there.
    static std::shared_ptr<SharedOperation> joinOrStart(std::shared_ptr<SharedOperation> &slot,
                                                        std::function<bool()> ownerAlive,
                                                        const std::function<QCoro::Task<>()> &make)
    {
        if (slot)
            return slot;
        auto operation = start(make(), [alive = std::move(ownerAlive), where = &slot] {
            if (alive())
                where->reset();
        });
        if (!operation->isDone()) // one that ended at once has nothing to join
            slot = operation;
        return operation;
    }

    [[nodiscard]] bool isDone() const { return m_done; }

    QCoro::Task<> wait()
    {
        auto self = shared_from_this(); // waiters keep the operation alive
        if (!self->m_done) {
            Awaiter awaiter{self.get()};
            co_await awaiter;
        }
        if (self->m_error)
            std::rethrow_exception(self->m_error);
    }

private:
    SharedOperation() = default;

    struct Awaiter
    {
        SharedOperation *operation;
        bool await_ready() const noexcept { return operation->m_done; }
        void await_suspend(std::coroutine_handle<> h) { operation->m_waiters.push_back(h); }
        void await_resume() const noexcept {}
    };

    static QCoro::Task<> run(QCoro::Task<> task, std::shared_ptr<SharedOperation> self,
                             std::function<void()> onDone)
    {
        try {
            co_await std::move(task);
        } catch (...) {
            self->m_error = std::current_exception();
        }
        self->m_done = true;
        if (onDone)
            onDone();
        for (std::coroutine_handle<> waiter : std::exchange(self->m_waiters, {}))
            waiter.resume();
    }

    bool m_done = false;
    std::exception_ptr m_error;
    std::vector<std::coroutine_handle<>> m_waiters;
};

} // namespace bridge
