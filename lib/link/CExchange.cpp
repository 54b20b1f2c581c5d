/*
 * Decides, by exchange kind, whether a seen reply mark may answer an awaited request; the
 * identification key keeps the converter's text apart from every frame.
 */
#include "link/CExchange.h"

bool CExchange::MayAnswer(Kind kind, const SReplyMark& awaited, const SReplyMark& seen)
{
    switch (kind)
    {
    case Kind::Matched: return seen.key != kIdentification && CCvtProto::MayAnswer(awaited, seen);
    case Kind::Identification: return seen.key == kIdentification;
    case Kind::AnyReply:
    case Kind::Exclusive: return seen.key != kIdentification;
    case Kind::Unawaited: return false;
    }
    return false;
}
