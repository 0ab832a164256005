/*
 * Reads the two polling intervals from JSON and forces each into its own range, so odd server
 * values never fail the read. clamp() does this for both.
 */
#include "models/poll_policy.h"

#include "models/json_fields.h"

namespace bridge {

namespace {

using std::chrono::seconds;

std::chrono::milliseconds clamp(const QJsonValue &value, seconds fallback, seconds ceiling,
                                seconds floor)
{
    qint64 n = 0;
    if (value.isDouble()) {
        try {
            // The name is left empty because the error's text is dropped below.
            n = json::truncated(value, QString());
        } catch (const JsonTypeError &) {
            // Beyond 64 bits: far above any ceiling, or far below 1.
            n = value.toDouble() > 0 ? ceiling.count() : 0;
        }
    }
    // This test precedes the floor: 0, 0.9 or a non-number gives the fallback, whereas 5 with a
    // floor of 30 is raised to 30 and 900 with a ceiling of 600 is cut to 600.
    if (n < 1)
        return fallback;
    if (n < floor.count())
        return floor;
    if (n > ceiling.count())
        return ceiling;
    return seconds(n);
}

} // namespace

PollPolicy PollPolicy::fromJson(const QJsonObject &json)
{
    PollPolicy policy;
    policy.interval = clamp(json.value(QStringLiteral("interval_seconds")), seconds(120),
                            seconds(600), seconds(30));
    policy.intervalNoPush = clamp(json.value(QStringLiteral("interval_seconds_no_push")),
                                  seconds(20), seconds(120), seconds(5));
    return policy;
}

} // namespace bridge
