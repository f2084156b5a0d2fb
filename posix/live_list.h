// SPDX-License-Identifier: MIT
//
// What the stand-in has handed out and not yet taken back, as a singly linked
// list of records. A caller's value is only ever compared with the records,
// never followed: a stale or made-up address must be refused, not read.

#ifndef ORNEK_POSIX_LIVE_LIST_H
#define ORNEK_POSIX_LIVE_LIST_H

template <typename Record>
void push_live(Record *&head, Record *record)
{
    record->next = head;
    head = record;
}

// Unlinks and returns the first record for which `matches` holds, or nullptr.
template <typename Record, typename Matches>
Record *take_live(Record *&head, Matches matches)
{
    for (Record **link = &head; *link != nullptr; link = &(*link)->next) {
        Record *record = *link;
        if (matches(*record)) {
            *link = record->next;
            return record;
        }
    }
    return nullptr;
}

#endif
