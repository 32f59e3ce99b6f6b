#pragma once

#include "radio/radiolink.h"

#include <QString>
#include <QStringList>

// The radio link's notes as the console shows them: "Timeout" and "Error", the words the
// protocol's exchanges are known by, and the exact read's refusal of a reply.
inline QString noteText(const RadioNote &note)
{
    switch (note.kind) {
    case RadioNote::Timeout:
        return QStringLiteral("Timeout");
    case RadioNote::ReadFailed:
        return QStringLiteral("Error");
    case RadioNote::UnexpectedReply:
        break;
    }
    return QStringLiteral("Unexpected reply: not %1 bytes followed by INSYNC, OK").arg(note.count);
}

inline NoteCallback notesInto(QStringList &lines)
{
    return [&lines](const RadioNote &note) { lines.append(noteText(note)); };
}
