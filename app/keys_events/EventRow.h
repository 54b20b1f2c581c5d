// The row object of the events window's and the event monitor's lists: the
// values of one decoded event, and its key number as an object property, so
// that a key label follows a passage row whose key is read in later.
#pragma once

#include "EventRows.h"
#include "MyKeyNumber.h"

#include <glibmm/object.h>
#include <glibmm/property.h>

class CEventRow : public Glib::Object, public SEventFields
{
public:
    // "number": the key number (no number for events without a key).
    Glib::Property<MyKeyNumber> m_Number;

    // Whether the number is final and may be shown; a passage row of the
    // events window learns its key only after it is made.
    virtual bool NumberKnown() const { return true; }

protected:
    // A derived row class names its own type first
    // (Glib::ObjectBase(typeid(Derived))): the property needs it.
    explicit CEventRow(const SDecodedEvent& event);
};
