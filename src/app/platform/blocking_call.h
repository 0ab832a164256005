#pragma once

#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace bridge {

// The threads the system's blocking calls run on; few, since they only wait.
QThreadPool &blockingCallPool();

// Runs `call` (a plain function of plain values, sharing nothing) on a pool
// thread and hands its result, or its exception, back to the awaiting
// coroutine on its own thread. The call finishes even when no one awaits it.
template <typename T, typename Call> QCoro::Task<T> runBlocking(Call call)
{
    struct Outcome
    {
        std::optional<T> value;
        std::exception_ptr error;
    };
    auto outcome = std::make_shared<Outcome>();
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> done = promise->future();
    promise->start();
    blockingCallPool().start([outcome, promise, call = std::move(call)]() mutable {
        try {
            outcome->value.emplace(call());
        } catch (...) {
            outcome->error = std::current_exception();
        }
        promise->finish();
    });
    co_await done;
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    co_return std::move(*outcome->value);
}

} // namespace bridge
