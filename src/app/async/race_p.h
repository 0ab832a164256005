/*
 * Holds the outcome of racing contenders until one waiter collects it: a racer stores its value or
 * exception first and opens the latch second, because open() may resume the waiter on the spot.
 */
#pragma once

#include "async/latch.h"

#include <QCoro/QCoroTask>

#include <exception>
#include <memory>
#include <optional>

namespace bridge::detail {

// Shared outcome of a task racing a deadline: whichever settles first wins.
template <typename T> struct Race
{
    std::optional<T> value;
    std::exception_ptr error;
    Latch settled;
};

struct Unit
{
};

template <typename T> QCoro::Task<> runRacer(QCoro::Task<T> task, std::shared_ptr<Race<T>> race)
{
    try {
        auto value = co_await std::move(task);
        // A result that comes after the latch opened is dropped.
        if (!race->settled.isOpen()) {
            race->value = std::move(value);
            race->settled.open();
        }
    } catch (...) {
        if (!race->settled.isOpen()) {
            race->error = std::current_exception();
            race->settled.open();
        }
    }
}

} // namespace bridge::detail
