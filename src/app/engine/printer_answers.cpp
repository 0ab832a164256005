/*
 * Remembers per address how a printer answers, and planFor turns that into the plan for the next
 * job. delivered() and asked() feed the same Voice, so delivered() must get the plan its job went
 * out under. Until forget(), `answered` and `confirms` can only turn from false to true.
 */
#include "engine/printer_answers.h"

namespace bridge {

SendPlan PrinterAnswers::planFor(const QString &host, QByteArray confirmId,
                                 const QDateTime &now) const
{
    const Voice voice = m_hosts.value(host);
    SendPlan plan;
    // After three misses and no answer, a job 4 minutes after the last miss goes out without
    // asking, and one 10 minutes after it asks again.
    plan.askStatus =
        !isStatusless(host) || voice.lastMiss.msecsTo(now) >= askStatuslessAgain.count();
    plan.statusExpected = voice.answered;
    plan.confirmId = std::move(confirmId);
    plan.confirmExpected = voice.confirms;
    return plan;
}

void PrinterAnswers::missed(Voice &voice, const QDateTime &now)
{
    if (voice.answered)
        return; // one miss says nothing of a printer that answers
    ++voice.misses;
    voice.lastMiss = now;
}

void PrinterAnswers::delivered(const QString &host, const SendPlan &plan,
                               const PrintOutcome &outcome, const QDateTime &now)
{
    // Nothing was asked, so a missing status must not count as a miss.
    if (!plan.askStatus)
        return;
    Voice &voice = m_hosts[host];
    if (!outcome.before) {
        missed(voice, now);
        return;
    }
    voice.answered = true;
    voice.confirms = voice.confirms || outcome.confirmed;
}

void PrinterAnswers::asked(const QString &host, const StatusAnswer &answer, const QDateTime &now)
{
    Voice &voice = m_hosts[host];
    if (answer.kind == StatusAnswer::Kind::status) {
        voice.answered = true;
        voice.confirms = voice.confirms || answer.confirms;
    } else if (answer.kind == StatusAnswer::Kind::silent) {
        missed(voice, now);
    }
}

bool PrinterAnswers::answersStatus(const QString &host) const
{
    return m_hosts.value(host).answered;
}

bool PrinterAnswers::isStatusless(const QString &host) const
{
    const Voice voice = m_hosts.value(host);
    return !voice.answered && voice.misses >= triesBeforeStatusless;
}

bool PrinterAnswers::confirms(const QString &host) const
{
    return m_hosts.value(host).confirms;
}

} // namespace bridge
