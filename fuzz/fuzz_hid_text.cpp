// Feeds arbitrary bytes to the HID layer's text inputs: gamepad GUID texts
// (from joystick libraries and configuration files), typed code points and
// input-method marked text.
#include <qesdk/hid/hid.h>

#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "quiet_log.h"

static void Check(bool condition)
{
    if (!condition)
        abort();
}

// Well-formed UTF-8 (shortest forms, no surrogates, at most U+10FFFF).
static bool ValidUtf8(const char* text, uint32_t size)
{
    const uint8_t* s = (const uint8_t*) text;
    uint32_t i = 0;
    while (i < size)
    {
        uint8_t c = s[i];
        uint32_t n, cp;
        if (c < 0x80)                { n = 1; cp = c; }
        else if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
        else return false;
        if (i + n > size)
            return false;
        for (uint32_t k = 1; k < n; ++k)
        {
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        static const uint32_t min[] = { 0, 0, 0x80, 0x800, 0x10000 };
        if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool silenced = false;
    if (!silenced)
    {
        qeFuzz::SilenceLog();
        silenced = true;
    }

    // GUID text: a parse succeeds exactly for 32 hexadecimal digits and
    // prints back as the same digits in lower case.
    std::string text((const char*) data, size);
    qeHID::GamepadGUID guid;
    bool parsed = qeHID::GamepadGUIDFromString(text.c_str(), &guid);
    size_t length = strlen(text.c_str());
    bool hex = length == 32;
    for (size_t i = 0; hex && i < length; ++i)
        hex = isxdigit((unsigned char) text[i]) != 0;
    Check(parsed == hex);
    if (parsed)
    {
        char back[qeHID::GAMEPAD_GUID_TEXT_LENGTH];
        qeHID::GamepadGUIDToString(&guid, back);
        for (size_t i = 0; i < 32; ++i)
            Check(back[i] == (char) tolower((unsigned char) text[i]));
    }

    qeHID::Context* context = qeHID::NewContext(qeHID::NewContextParams());
    qeHID::SetKeyboardConnected(qeHID::GetKeyboard(context, 0), true);

    // Code points, four bytes each: the text stays valid UTF-8 within its buffer.
    for (size_t i = 0; i + 4 <= size; i += 4)
    {
        uint32_t code_point;
        memcpy(&code_point, data + i, 4);
        qeHID::AddKeyboardChar(context, code_point % 0x120000);
    }
    qeHID::TextState typed;
    Check(qeHID::GetTextState(context, &typed));
    Check(typed.m_Size < qeHID::MAX_CHAR_COUNT && strlen(typed.m_Text) == typed.m_Size);
    Check(ValidUtf8(typed.m_Text, typed.m_Size));

    // Marked text: bounded; valid input stays valid when cut.
    qeHID::SetMarkedText(context, text.c_str());
    qeHID::MarkedTextState marked;
    Check(qeHID::GetMarkedTextState(context, &marked));
    Check(marked.m_Size < qeHID::MAX_CHAR_COUNT && strlen(marked.m_Text) == marked.m_Size);
    Check(memcmp(marked.m_Text, text.c_str(), marked.m_Size) == 0);
    if (ValidUtf8(text.c_str(), (uint32_t) length))
        Check(ValidUtf8(marked.m_Text, marked.m_Size));

    qeHID::DeleteContext(context);
    return 0;
}
