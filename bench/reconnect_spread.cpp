// 10,000 bridges lose push at the same moment and walk the reconnection
// ladder until the server is back; prints the most reconnections the server
// sees in one second, with the ladder as it was and with its random part.
#include "platform/jitter.h"
#include "push/reverb_push.h"

#include <QRandomGenerator>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

using namespace bridge;
using namespace std::chrono_literals;

namespace {

constexpr int bridges = 10000;
constexpr std::chrono::milliseconds serverBackAfter = 60s;

struct Figures
{
    qint64 peakPerSecond = 0;
    qint64 peakAfterServerBack = 0;
    qint64 peakPerTenthOfASecond = 0;
    std::chrono::milliseconds allBackAfter{0};
};

Figures simulate(const Jitter &jitter)
{
    std::map<qint64, qint64> attemptsPerSecond;
    std::map<qint64, qint64> attemptsPerTenth;
    Figures figures;
    for (int bridge = 0; bridge < bridges; ++bridge) {
        std::chrono::milliseconds at{0};
        // Attempts before the server is back fail and climb the ladder.
        for (qint64 attempt = 0;; ++attempt) {
            at += jitter.spread(ReverbPush::reconnectDelay(attempt));
            ++attemptsPerSecond[at.count() / 1000];
            ++attemptsPerTenth[at.count() / 100];
            if (at >= serverBackAfter)
                break;
        }
        figures.allBackAfter = std::max(figures.allBackAfter, at);
    }
    for (const auto &[second, attempts] : attemptsPerSecond) {
        figures.peakPerSecond = std::max(figures.peakPerSecond, attempts);
        if (second * 1000 >= serverBackAfter.count())
            figures.peakAfterServerBack = std::max(figures.peakAfterServerBack, attempts);
    }
    for (const auto &[tenth, attempts] : attemptsPerTenth)
        figures.peakPerTenthOfASecond = std::max(figures.peakPerTenthOfASecond, attempts);
    return figures;
}

void print(const char *label, const Figures &figures)
{
    std::printf("%-16s peak %6lld reconnections/s (%6lld in 0.1 s), after the server is back "
                "%6lld/s, all back within %.1f s\n",
                label, static_cast<long long>(figures.peakPerSecond),
                static_cast<long long>(figures.peakPerTenthOfASecond),
                static_cast<long long>(figures.peakAfterServerBack),
                static_cast<double>(figures.allBackAfter.count()) / 1000.0);
}

} // namespace

int main()
{
    std::printf("%d bridges dropped at t=0, server back after %lld s\n", bridges,
                static_cast<long long>(serverBackAfter.count() / 1000));
    print("without jitter", simulate(Jitter::fixed(0)));
    // A fixed seed, so the figures are the same on every run.
    QRandomGenerator random(20270102);
    print("with jitter", simulate(Jitter([&random] { return random.generateDouble(); })));
    return 0;
}
