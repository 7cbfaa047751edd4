// HeldWarnings: rate-limited warnings as the send cycle sees them. A rate
// limit logs the first drop of an interval and holds back the count of the
// rest; logHeldWarnings logs every count held back, so that the drops the
// log reports add up to the drops the counters show. The sender calls it
// after each cycle's Accounting line, the agent's main once more at
// shutdown. The listener implements it.
#ifndef KELVO_HELD_WARNINGS_H
#define KELVO_HELD_WARNINGS_H

class HeldWarnings {
public:
    virtual ~HeldWarnings() {}
    // Logs one line per reason that has drops held back. Any thread.
    virtual void logHeldWarnings() = 0;
};

#endif
