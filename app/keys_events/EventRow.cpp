/*
 * Copies a decoded event's fields into the row and seeds its "number" property.
 */
#include "EventRow.h"

CEventRow::CEventRow(const SDecodedEvent& event) : SEventFields(event.fields), m_Number(*this, "number", event.number)
{}
