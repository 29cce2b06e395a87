// The MIME header grammar: a static keyword tree whose few working leaves copy
// a header value into the Mail and tag the window line that shows it.
#include <cstring>

#include "mail/mail.h"

namespace {

using Value = char (Mail::*)[MAIL_VALUE_SIZE];

// The context is cast without a check, so whoever runs mime_tree must store a Mailheader pointer
// or null there. The result can be null, either from a null context or from a header without a
// root, and take_value tests for that.
Mail* mail_of(KeyParse* state) {
    auto* header = reinterpret_cast<Mailheader*>(state->context);
    return header ? header->root : nullptr;
}

// A null user pointer is accepted, so the grammar can also run with no window line to tag. The tag
// is overwritten, so the last tagging handler to run on a line decides it.
void tag_line(KeyParse* state, uint16_t tag) {
    if (auto* line = reinterpret_cast<ListItem*>(state->user)) line->tag = tag;
}

// Tags the line, skips the blanks after the keyword and keeps the rest of the
// line, at most 63 characters, NUL-filled to the field's end.
int16_t take_value(KeyParse* state, uint16_t tag, Value field) {
    tag_line(state, tag);
    // The moved cursor is stored back in the state, so the copy below starts at the value and the
    // parse goes on from there, not from behind the value.
    state->cursor = skip_blanks(state->cursor, 64);
    // Without a Mail the copy is skipped, but the tag and the cursor move above stay in effect.
    if (Mail* mail = mail_of(state)) {
        // The member pointer picks the destination array. Its type carries the size, so a field of
        // another length does not compile and the bounds below stay right.
        char* out = mail->*field;
        // The zero fill wipes the tail of an earlier, longer value: 5 characters are followed by
        // 58 NULs here.
        std::strncpy(out, state->cursor, MAIL_VALUE_SIZE - 1);
        // With 63 or more characters strncpy writes no terminator, so this byte ends the string; a
        // value of 70 loses its last 7.
        out[MAIL_VALUE_SIZE - 1] = '\0';
    }
    return 0;
}

// A repeated field overwrites the earlier value, so the last one stays, and an empty one clears
// it.
int16_t on_to(KeyParse* s) { return take_value(s, TAG_TO, &Mail::to); }
int16_t on_from(KeyParse* s) { return take_value(s, TAG_FROM, &Mail::from); }
int16_t on_date(KeyParse* s) { return take_value(s, TAG_DATE, &Mail::date); }
// Mail has no field for the subject, so the line is tagged and the cursor stays where it was.
int16_t on_subject(KeyParse* s) {
    tag_line(s, TAG_SUBJECT);
    return 0;
}
int16_t on_message_id(KeyParse* s) {
    tag_line(s, TAG_MESSAGE_ID);
    return 0;
}
// Sets no tag, so the line keeps the one it had.
int16_t on_content_type(KeyParse* s) {
    s->cursor = skip_blanks(s->cursor, 64);
    return 0;
}

constexpr KeyHandler nop = keytree_noop;

// Built from the last node of each chain to the first, so that every link
// names a node already made. {next, child, handler, spare, keyword}

// The media chain: the top level's tail and the continuation of
// MESSAGE/ EXTERNAL- BODY: at once.
const KeyNode quoted = {nullptr, nullptr, nop, 0, "QUOTED-"};
const KeyNode mpeg = {nullptr, nullptr, nop, 0, "MPEG"};
const KeyNode video = {&quoted, &mpeg, nop, 0, "VIDEO"};
const KeyNode basic = {nullptr, nullptr, nop, 0, "BASIC"};
const KeyNode audio = {&video, &basic, nop, 0, "AUDIO"};
const KeyNode digest = {nullptr, nullptr, nop, 0, "DIGEST"};
const KeyNode alternative = {&digest, nullptr, nop, 0, "ALTERNATIVE"};
const KeyNode parallel = {&alternative, nullptr, nop, 0, "PARALLEL"};
const KeyNode mixed = {&parallel, nullptr, nop, 0, "MIXED"};
const KeyNode multipart = {&audio, &mixed, nop, 0, "MULTIPART/"};
const KeyNode enriched = {nullptr, nullptr, nop, 0, "ENRICHED"};
const KeyNode plain = {&enriched, nullptr, nop, 0, "PLAIN"};
const KeyNode text = {&multipart, &plain, nop, 0, "TEXT/"};
const KeyNode server = {nullptr, nullptr, nop, 0, "SERVER"};
const KeyNode mail_server = {nullptr, &server, nop, 0, "MAIL"};
const KeyNode local_file = {nullptr, nullptr, nop, 0, "FILE"};
const KeyNode local = {&mail_server, &local_file, nop, 0, "LOCAL"};
const KeyNode tftp = {&local, nullptr, nop, 0, "TFTP"};
const KeyNode ftp = {&tftp, nullptr, nop, 0, "FTP"};
const KeyNode anon = {&ftp, nullptr, nop, 0, "ANON"};
const KeyNode access_type = {nullptr, &anon, nop, 0, "TYPE:"};
// Two links lead here, the next of MESSAGE/ and the child of BODY:, so a change to this node or
// those after it affects both places.
const KeyNode access = {&text, &access_type, nop, 0, "ACCESS-"};

const KeyNode total = {nullptr, nullptr, nop, 0, "TOTAL"};
const KeyNode number = {&total, nullptr, nop, 0, "NUMBER="};
const KeyNode partial_id = {&number, nullptr, nop, 0, "ID="};
const KeyNode partial = {nullptr, &partial_id, nop, 0, "PARTIAL:"};
const KeyNode external_body = {nullptr, &access, nop, 0, "BODY:"};
const KeyNode external = {&partial, &external_body, nop, 0, "EXTERNAL-"};
const KeyNode rfc822 = {&external, nullptr, nop, 0, "RFC822:"};
const KeyNode message_media = {&access, &rfc822, nop, 0, "MESSAGE/"};

const KeyNode jpeg = {nullptr, nullptr, nop, 0, "JPEG"};
const KeyNode gif = {&jpeg, nullptr, nop, 0, "GIF"};
const KeyNode image = {&message_media, &gif, nop, 0, "IMAGE/"};

const KeyNode postscript = {nullptr, nullptr, nop, 0, "POSTCRIPT"};
const KeyNode stream = {nullptr, nullptr, nop, 0, "STREAM"};
const KeyNode octet = {&postscript, &stream, nop, 0, "OCTET-"};
const KeyNode application = {&image, &octet, nop, 0, "APPLICATION:"};

const KeyNode description = {nullptr, nullptr, nop, 0, "DESCRIPION:"};
const KeyNode location = {&description, nullptr, nop, 0, "LOCATION:"};
const KeyNode base = {&location, nullptr, nop, 0, "BASE:"};
const KeyNode language = {&base, nullptr, nop, 0, "LANGUAGE:"};
const KeyNode disposition = {&language, nullptr, nop, 0, "DISPOSITION:"};
const KeyNode encoding = {nullptr, nullptr, nop, 0, "ENCODING:"};
const KeyNode transfer = {&disposition, &encoding, nop, 0, "TRANSFER-"};
const KeyNode length = {&transfer, nullptr, nop, 0, "LENGTH="};
// TYPE: has no child; the media keywords such as TEXT/ and IMAGE/ stand on the top level beside
// CONTENT-.
const KeyNode content_type = {&length, nullptr, on_content_type, 0, "TYPE:"};
const KeyNode content = {&application, &content_type, nop, 0, "CONTENT-"};

const KeyNode cc = {&content, nullptr, nop, 0, "CC:"};
const KeyNode one_oh = {nullptr, nullptr, nop, 0, "1.0"};
const KeyNode version = {nullptr, &one_oh, nop, 0, "VERSION:"};
const KeyNode mime = {&cc, &version, nop, 0, "MIME-"};
const KeyNode message_id = {nullptr, nullptr, on_message_id, 0, "ID:"};
const KeyNode message = {&mime, &message_id, nop, 0, "MESSAGE-"};
const KeyNode boundary = {&message, nullptr, nop, 0, "BOUNDARY:"};
const KeyNode subject = {&boundary, nullptr, on_subject, 0, "SUBJECT:"};
const KeyNode date = {&subject, nullptr, on_date, 0, "DATE:"};
const KeyNode name = {&date, nullptr, nop, 0, "NAME:"};
const KeyNode from = {&name, nullptr, on_from, 0, "FROM:"};
const KeyNode to = {&from, nullptr, on_to, 0, "TO:"};
const KeyNode three_spaces = {&to, nullptr, nop, 0, "   "};

}  // namespace

// The extern declaration in mail.h gives this const pointer external linkage; without it the name
// would be local to this source.
const KeyNode* const mime_tree = &three_spaces;
