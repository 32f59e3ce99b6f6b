#pragma once

#include "radio/radiolink.h"

#include <QString>
#include <QStringList>

// The radio link's notes as the console shows them: "Timeout" and "Error", the words the
// protocol's exchanges are known by.
inline QString noteText(RadioNote note)
{
    return note == RadioNote::Timeout ? QStringLiteral("Timeout") : QStringLiteral("Error");
}

inline NoteCallback notesInto(QStringList &lines)
{
    return [&lines](RadioNote note) { lines.append(noteText(note)); };
}
