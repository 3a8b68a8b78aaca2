// The JSON codec: tokenizer, parser and encoder.
//
// Both directions report failures by returning false up the recursion with
// the text in the call's error buffer; only the entry points raise, after the
// codec's own buffers are released, so no Lua error ever leaves native memory
// behind (memory exhaustion inside Lua itself excepted).
#include "script/luacjson/lua_cjson.h"

#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

// The Lua headers are plain C, so their functions need C linkage here; without it the linker would
// look for C++-mangled names.
extern "C"
{
#include <lauxlib.h>
}

#include "script/luacjson/fpconv.h"
#include "script/luacjson/strbuf.h"

namespace qeJsonCodec
{
    // Indexed directly by token type, so the order must match the TokenType enumeration.
    // FailExpected puts these names into error messages, which makes them visible to callers.
    static const char* const TOKEN_TYPE_NAMES[T_COUNT] = {
        "T_OBJ_BEGIN", "T_OBJ_END", "T_ARR_BEGIN", "T_ARR_END", "T_STRING", "T_NUMBER", "T_BOOLEAN",
        "T_NULL", "T_COLON", "T_COMMA", "T_END", "T_WHITESPACE", "T_ERROR", "T_UNKNOWN"};

    const char* TokenTypeToString(TokenType type)
    {
        // The unsigned cast turns a negative type into a huge value, so one comparison rejects
        // both ends of the range and yields a null pointer.
        return (unsigned)type < (unsigned)T_COUNT ? TOKEN_TYPE_NAMES[type] : 0;
    }

    // ---------------------------------------------------------------------
    // Byte tables

    struct ByteTables
    {
        // Lookups must cast the text byte to uint8_t first; a plain char of 0x80 or more may be
        // negative and would index before the table.
        int8_t  m_TokenClass[256];     // token type of a token's first byte
        char    m_Escape[256];         // byte after a backslash -> the byte it stands for; 'u' starts \uXXXX; 0 invalid
        // Bytes that are not marked are copied as they stand, so raw control characters other than
        // zero are accepted inside strings.
        uint8_t m_StringStop[256];     // bytes that end a run of plain string bytes when decoding
        char    m_EncodeEscape[256];   // byte -> the character after the backslash when encoding ('u': \u00XX); 0 plain
    };

    // Runs at compile time, so TABLES is constant data that needs no initialisation order and can
    // be read from several threads at once.
    static constexpr ByteTables MakeByteTables()
    {
        ByteTables t = {};
        // Every byte starts as an error, so a byte can begin a token only if one of the lines
        // below says so.
        for (int i = 0; i < 256; ++i)
            t.m_TokenClass[i] = T_ERROR;
        t.m_TokenClass[(uint8_t)'{'] = T_OBJ_BEGIN;
        t.m_TokenClass[(uint8_t)'}'] = T_OBJ_END;
        t.m_TokenClass[(uint8_t)'['] = T_ARR_BEGIN;
        t.m_TokenClass[(uint8_t)']'] = T_ARR_END;
        t.m_TokenClass[(uint8_t)','] = T_COMMA;
        t.m_TokenClass[(uint8_t)':'] = T_COLON;
        // A zero byte counts as the end of the text, just as reaching m_End does.
        t.m_TokenClass[0] = T_END;
        t.m_TokenClass[(uint8_t)' '] = T_WHITESPACE;
        t.m_TokenClass[(uint8_t)'\t'] = T_WHITESPACE;
        t.m_TokenClass[(uint8_t)'\n'] = T_WHITESPACE;
        t.m_TokenClass[(uint8_t)'\r'] = T_WHITESPACE;
        // T_UNKNOWN means that the first byte does not settle the type; NextToken looks at further
        // bytes for these. A byte that starts a new kind of literal or number has to be listed
        // here, or it is rejected before NextToken examines it.
        t.m_TokenClass[(uint8_t)'"'] = T_UNKNOWN;
        t.m_TokenClass[(uint8_t)'+'] = T_UNKNOWN;
        t.m_TokenClass[(uint8_t)'-'] = T_UNKNOWN;
        for (int c = '0'; c <= '9'; ++c)
            t.m_TokenClass[c] = T_UNKNOWN;
        t.m_TokenClass[(uint8_t)'f'] = T_UNKNOWN;
        t.m_TokenClass[(uint8_t)'i'] = T_UNKNOWN;
        t.m_TokenClass[(uint8_t)'I'] = T_UNKNOWN;
        t.m_TokenClass[(uint8_t)'n'] = T_UNKNOWN;
        t.m_TokenClass[(uint8_t)'N'] = T_UNKNOWN;
        t.m_TokenClass[(uint8_t)'t'] = T_UNKNOWN;

        t.m_Escape[(uint8_t)'"'] = '"';
        t.m_Escape[(uint8_t)'\\'] = '\\';
        t.m_Escape[(uint8_t)'/'] = '/';
        t.m_Escape[(uint8_t)'b'] = '\b';
        t.m_Escape[(uint8_t)'f'] = '\f';
        t.m_Escape[(uint8_t)'n'] = '\n';
        t.m_Escape[(uint8_t)'r'] = '\r';
        t.m_Escape[(uint8_t)'t'] = '\t';
        t.m_Escape[(uint8_t)'u'] = 'u';

        t.m_StringStop[(uint8_t)'"'] = 1;
        t.m_StringStop[(uint8_t)'\\'] = 1;
        // A zero must stop the run so that ScanString can report an unfinished string instead of
        // copying the byte.
        t.m_StringStop[0] = 1;

        // All control characters first get the long form; the five with a short escape are
        // overwritten afterwards, so this loop has to come before those lines.
        for (int c = 0; c < 0x20; ++c)
            t.m_EncodeEscape[c] = 'u';
        t.m_EncodeEscape[0x08] = 'b';
        t.m_EncodeEscape[0x09] = 't';
        t.m_EncodeEscape[0x0A] = 'n';
        t.m_EncodeEscape[0x0C] = 'f';
        t.m_EncodeEscape[0x0D] = 'r';
        t.m_EncodeEscape[(uint8_t)'"'] = '"';
        t.m_EncodeEscape[(uint8_t)'/'] = '/';
        t.m_EncodeEscape[(uint8_t)'\\'] = '\\';
        // Bytes from 0x80 up stay 0 and are written unchanged, so UTF-8 text passes through the
        // encoder byte for byte.
        t.m_EncodeEscape[0x7F] = 'u';
        return t;
    }

    static constexpr ByteTables TABLES = MakeByteTables();

    // ---------------------------------------------------------------------
    // Settings

    struct Settings
    {
        int m_SparseRatio;
        // Arrays whose highest index is at most this are accepted however many holes they have;
        // m_SparseRatio is applied only above it.
        int m_SparseSafe;
        int m_EncodeDepthLimit;
        int m_Precision;
        int m_EncodeEmptyTableAsObject;
        int m_DecodeDepthLimit;
        int m_DecodeNullAsUserdata;
    };

    // Turns a relative stack index into one that stays valid while more values are pushed: with 3
    // values on the stack, -1 becomes 3 + -1 + 1 = 3. Pseudo-indices such as the registry are not
    // relative to the top and are returned unchanged.
    static int AbsoluteIndex(lua_State* L, int index)
    {
        if (index < 0 && index > LUA_REGISTRYINDEX)
            return lua_gettop(L) + index + 1;
        return index;
    }

    // Options count only when present and not nil, by Lua truth.
    static void ReadOption(lua_State* L, int options_index, const char* name, int* value)
    {
        lua_pushstring(L, name);
        // The raw read runs no __index metamethod, so looking up an option cannot call Lua code.
        // It also happens after the name was pushed, which is why options_index must be absolute.
        lua_rawget(L, options_index);
        if (!lua_isnil(L, -1))
            *value = lua_toboolean(L, -1);
        lua_pop(L, 1);
    }

    // Fills in every default first, so an options value that is nil, absent or not a table simply
    // leaves them all in force.
    static void InitSettings(lua_State* L, int options_index, Settings* settings)
    {
        settings->m_SparseRatio = DEFAULT_SPARSE_RATIO;
        settings->m_SparseSafe = DEFAULT_SPARSE_SAFE;
        settings->m_EncodeDepthLimit = DEFAULT_DEPTH_LIMIT;
        settings->m_Precision = DEFAULT_PRECISION;
        settings->m_EncodeEmptyTableAsObject = 1;
        settings->m_DecodeDepthLimit = DEFAULT_DEPTH_LIMIT;
        settings->m_DecodeNullAsUserdata = 0;
        if (lua_type(L, options_index) == LUA_TTABLE)
        {
            ReadOption(L, options_index, "decode_null_as_userdata", &settings->m_DecodeNullAsUserdata);
            ReadOption(L, options_index, "encode_empty_table_as_object", &settings->m_EncodeEmptyTableAsObject);
        }
    }

    // ---------------------------------------------------------------------
    // Decoding

    struct Token
    {
        int         m_Type;
        size_t      m_Index;          // position of the first byte, from 0
        // Valid only until the next escaped string is scanned, because that one reuses the scratch
        // buffer. Users must push or copy the bytes before they ask for another token.
        const char* m_String;         // T_STRING: the bytes (in the text or the scratch buffer)
        size_t      m_StringLength;
        double      m_Number;         // T_NUMBER
        int         m_Boolean;        // T_BOOLEAN
        const char* m_Error;          // T_ERROR: what is wrong
    };

    struct ParseState
    {
        lua_State*      L;
        const char*     m_Start;
        const char*     m_End;
        // The next unread byte. NextToken moves it past each token it accepts.
        const char*     m_Ptr;
        const Settings* m_Settings;
        // Containers currently open; raised by EnterNesting and lowered when ParseObject or
        // ParseArray succeeds. A failure leaves it raised, which does no harm because the whole
        // decode ends there.
        int             m_Depth;
        bool            m_HasScratch;  // the scratch buffer is made on the first escaped string
        strbuf          m_Scratch;
        char*           m_ErrorBuffer;
    };

    // The attribute lets the compiler check the arguments against the format: the format is
    // parameter 2 and its values start at parameter 3. It sits on a separate declaration because
    // GCC does not accept it there on a definition.
    static bool Fail(ParseState* state, const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Returns false so that callers can write "return Fail(...)" and pass the failure up. The text
    // is cut to ERROR_BUFFER_SIZE if it is longer.
    static bool Fail(ParseState* state, const char* format, ...)
    {
        va_list args;
        va_start(args, format);
        vsnprintf(state->m_ErrorBuffer, ERROR_BUFFER_SIZE, format, args);
        va_end(args);
        return false;
    }

    // Reports a token of the wrong type. An error token shows its own description instead of a
    // type name, and the position is turned from 0-based to 1-based: for "[1,]" the closing
    // bracket has index 3 and is reported at character 4.
    static bool FailExpected(ParseState* state, const char* expected, const Token* token)
    {
        const char* found = token->m_Type == T_ERROR ? token->m_Error : TOKEN_TYPE_NAMES[token->m_Type];
        return Fail(state, "Expected %s but found %s at character %lld", expected, found, (long long)token->m_Index + 1);
    }

    static void ErrorToken(Token* token, const char* error)
    {
        token->m_Type = T_ERROR;
        token->m_Error = error;
    }

    static int HexValue(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    // The four hexadecimal digits at p, or -1.
    static int Hex4(const char* p)
    {
        int a = HexValue(p[0]), b = HexValue(p[1]), c = HexValue(p[2]), d = HexValue(p[3]);
        // A failed digit is -1, which has its sign bit set, so the OR of the four is negative
        // exactly when at least one of them failed.
        if ((a | b | c | d) < 0)
            return -1;
        return (a << 12) | (b << 8) | (c << 4) | d;
    }

    // Writes one code point as 1 to 4 bytes of UTF-8. For 0x20AC the third branch gives 0xE0 | 2,
    // 0x80 | 2 and 0x80 | 0x2C, that is E2 82 AC. Surrogates are not checked here;
    // DecodeUnicodeEscape has combined or refused them before.
    static void AppendUtf8(strbuf* out, uint32_t code_point)
    {
        char bytes[4];
        size_t length;
        if (code_point < 0x80)
        {
            bytes[0] = (char)code_point;
            length = 1;
        }
        else if (code_point < 0x800)
        {
            bytes[0] = (char)(0xC0 | (code_point >> 6));
            bytes[1] = (char)(0x80 | (code_point & 0x3F));
            length = 2;
        }
        else if (code_point < 0x10000)
        {
            bytes[0] = (char)(0xE0 | (code_point >> 12));
            bytes[1] = (char)(0x80 | ((code_point >> 6) & 0x3F));
            bytes[2] = (char)(0x80 | (code_point & 0x3F));
            length = 3;
        }
        else
        {
            bytes[0] = (char)(0xF0 | (code_point >> 18));
            bytes[1] = (char)(0x80 | ((code_point >> 12) & 0x3F));
            bytes[2] = (char)(0x80 | ((code_point >> 6) & 0x3F));
            bytes[3] = (char)(0x80 | (code_point & 0x3F));
            length = 4;
        }
        StrBufAppendMem(out, bytes, length);
    }

    // Decodes the \uXXXX escape (or surrogate pair) at p into out; the bytes
    // consumed, 0 when it is invalid.
    static size_t DecodeUnicodeEscape(const char* p, const char* end, strbuf* out)
    {
        // p is at the backslash, so a full escape takes 6 bytes; checking this first keeps Hex4
        // from reading past the end.
        if (end - p < 6)
            return 0;
        int first = Hex4(p + 2);
        // A low surrogate may only follow a high one, so it is invalid as the first unit.
        if (first < 0 || (first >= 0xDC00 && first <= 0xDFFF))
            return 0;
        if (first < 0xD800 || first > 0xDBFF)
        {
            AppendUtf8(out, (uint32_t)first);
            return 6;
        }
        if (end - p < 12 || p[6] != '\\' || p[7] != 'u')
            return 0;
        int second = Hex4(p + 8);
        // The lower bound also catches the -1 that Hex4 returns for bad digits.
        if (second < 0xDC00 || second > 0xDFFF)
            return 0;
        AppendUtf8(out, ((((uint32_t)first & 0x3FF) << 10) | ((uint32_t)second & 0x3FF)) + 0x10000);
        return 12;
    }

    // The string whose opening quote is just before p; the position after it.
    static const char* ScanString(ParseState* state, const char* p, Token* token)
    {
        const char* end = state->m_End;
        const char* run = p;
        // First tries to reach the closing quote without copying anything. The code below is
        // entered when something else stopped the run: a backslash, a zero byte or the end of the
        // text.
        while (p < end && !TABLES.m_StringStop[(uint8_t)*p])
            ++p;
        if (p < end && *p == '"')
        {
            // No escapes: the value is a slice of the text itself.
            token->m_Type = T_STRING;
            token->m_String = run;
            token->m_StringLength = (size_t)(p - run);
            return p + 1;
        }

        // A decoded string is never longer than its source, so a scratch
        // buffer of the text's length never has to grow.
        if (!state->m_HasScratch)
        {
            // Sized by the whole text and not by this string, so one allocation serves all later
            // strings too. Escapes shrink: 2 bytes become 1, 6 become at most 3, and 12 become 4.
            StrBufInit(&state->m_Scratch, (size_t)(end - state->m_Start));
            state->m_HasScratch = true;
        }
        strbuf* out = &state->m_Scratch;
        // The buffer still holds the previous escaped string, so it is emptied before the plain
        // bytes already scanned are copied in.
        StrBufReset(out);
        StrBufAppendMem(out, run, (size_t)(p - run));
        for (;;)
        {
            if (p >= end || *p == 0)
            {
                ErrorToken(token, "unexpected end of string");
                return p;
            }
            if (*p == '"')
            {
                ++p;
                break;
            }
            if (*p == '\\')
            {
                // A backslash as the last byte of the text reads as escape 0, which the table
                // marks invalid, so no byte past the end is touched.
                char escaped = p + 1 < end ? p[1] : 0;
                char meaning = TABLES.m_Escape[(uint8_t)escaped];
                if (meaning == 0)
                {
                    ErrorToken(token, "invalid escape code");
                    return p;
                }
                if (escaped == 'u')
                {
                    size_t consumed = DecodeUnicodeEscape(p, end, out);
                    if (consumed == 0)
                    {
                        ErrorToken(token, "invalid unicode escape code");
                        return p;
                    }
                    p += consumed;
                }
                else
                {
                    StrBufAppendChar(out, meaning);
                    p += 2;
                }
                continue;
            }
            // The byte at p is none of the stop bytes here, so this run has at least one byte and
            // the loop makes progress.
            run = p;
            while (p < end && !TABLES.m_StringStop[(uint8_t)*p])
                ++p;
            StrBufAppendMem(out, run, (size_t)(p - run));
        }
        StrBufEnsureNull(out);
        token->m_Type = T_STRING;
        token->m_String = out->m_Buffer;
        token->m_StringLength = out->m_Length;
        return p;
    }

    // Accepts whatever ParseNumber reads at p, so the number syntax is that of strtod and wider
    // than JSON's: "0x10" becomes 16. A lone "-" consumes nothing and becomes an error token.
    static const char* ScanNumber(const char* p, const char* end, Token* token)
    {
        size_t consumed = ParseNumber(p, end, &token->m_Number);
        if (consumed == 0)
        {
            ErrorToken(token, "invalid number");
            return p;
        }
        token->m_Type = T_NUMBER;
        return p + consumed;
    }

    // Compares the remaining length first because the text has no terminating zero to stop memcmp.
    // What follows the literal is not examined: "truex" yields a boolean, and the "x" then fails
    // as the next token.
    static bool HasLiteral(const char* p, const char* end, const char* literal, size_t length)
    {
        return (size_t)(end - p) >= length && memcmp(p, literal, length) == 0;
    }

    static bool StartsWithNoCase(const char* p, const char* end, const char* lower)
    {
        for (; *lower; ++lower, ++p)
        {
            // Setting bit 0x20 folds an ASCII capital to its small letter, for example 'I' (0x49)
            // to 'i' (0x69). The pattern must therefore consist of small letters.
            if (p >= end || (*p | 0x20) != *lower)
                return false;
        }
        return true;
    }

    // Numbers JSON does not have but the decoder takes: a leading "+", inf or
    // nan in any case, hexadecimal and leading zeros (after an optional "-").
    static bool IsNonStandardNumber(const char* p, const char* end)
    {
        if (*p == '+')
            return true;
        if (*p == '-')
            ++p;
        if (StartsWithNoCase(p, end, "inf") || StartsWithNoCase(p, end, "nan"))
            return true;
        if (end - p >= 2 && p[0] == '0')
            return p[1] == 'x' || p[1] == 'X' || (p[1] >= '0' && p[1] <= '9');
        return false;
    }

    // Reads one token at m_Ptr into token and moves m_Ptr past it. Errors come back as a T_ERROR
    // token instead of a return value, so each caller detects them through its normal check for
    // the type it expects.
    static void NextToken(ParseState* state, Token* token)
    {
        const char* p = state->m_Ptr;
        const char* end = state->m_End;
        while (p < end && TABLES.m_TokenClass[(uint8_t)*p] == T_WHITESPACE)
            ++p;
        // Set before anything can fail, so error messages point at the start of the token: a bad
        // escape inside a string is reported at the opening quote.
        token->m_Index = (size_t)(p - state->m_Start);
        if (p >= end)
        {
            token->m_Type = T_END;
            state->m_Ptr = p;
            return;
        }

        int token_class = TABLES.m_TokenClass[(uint8_t)*p];
        switch (token_class)
        {
        case T_ERROR:
            ErrorToken(token, "invalid token");
            break;
        case T_END:
            // The position is left on the zero byte, so asking again gives T_END again and nothing
            // behind it is read.
            token->m_Type = T_END;
            break;
        // The order matters for "n": null is tried as an exact literal before nan is tried as a
        // number. Digits and "-" go straight to the number parser, as they can start nothing else.
        case T_UNKNOWN:
            if (*p == '"')
                p = ScanString(state, p + 1, token);
            else if (*p == '-' || (*p >= '0' && *p <= '9'))
                p = ScanNumber(p, end, token);
            else if (HasLiteral(p, end, "true", 4))
            {
                token->m_Type = T_BOOLEAN;
                token->m_Boolean = 1;
                p += 4;
            }
            else if (HasLiteral(p, end, "false", 5))
            {
                token->m_Type = T_BOOLEAN;
                token->m_Boolean = 0;
                p += 5;
            }
            else if (HasLiteral(p, end, "null", 4))
            {
                token->m_Type = T_NULL;
                p += 4;
            }
            else if (IsNonStandardNumber(p, end))
                p = ScanNumber(p, end, token);
            else
                ErrorToken(token, "invalid token");
            break;
        default:
            // For the remaining classes the byte is the whole token, and its class is the token
            // type.
            token->m_Type = token_class;
            ++p;
            break;
        }
        state->m_Ptr = p;
    }

    static bool ParseValue(ParseState* state, Token* token);

    // Called once per container before anything is pushed for it; slots is what element-by-element
    // building needs: table, key and value for an object, table and value for an array. m_Ptr is
    // already past the opening bracket, so its offset is that bracket's 1-based position.
    static bool EnterNesting(ParseState* state, int slots)
    {
        if (++state->m_Depth > state->m_Settings->m_DecodeDepthLimit || !lua_checkstack(state->L, slots))
            return Fail(state, "Found too many nested data structures (%d) at character %lld", state->m_Depth,
                        (long long)(state->m_Ptr - state->m_Start));
        return true;
    }

    // Containers are built with their final size where possible: the first
    // elements are staged on the Lua stack and the table is made once the
    // container ends (or the stage is full), which spares the table the
    // repeated growth of element-by-element insertion.
    //
    // A C function may use at most LUAI_MAXCSTACK slots. A container stages
    // only when, after its stage, every deeper level the depth limit still
    // allows would find the 3 slots it needs without staging; so staging never
    // makes a text fail that would decode element by element.
    static const int STAGE_SLOTS = 32;

    static bool CanStage(ParseState* state)
    {
        int deeper = state->m_Settings->m_DecodeDepthLimit - state->m_Depth;
        // The 3 added to the stage covers the table and the two copies MakeObject pushes. With 10
        // levels still allowed below this one, 32 + 3 + 30 = 65 slots must be free under the
        // limit.
        int needed = STAGE_SLOTS + 3 + 3 * (deeper > 0 ? deeper : 0);
        return lua_gettop(state->L) + needed <= LUAI_MAXCSTACK && lua_checkstack(state->L, STAGE_SLOTS + 3);
    }

    // [stage: count values] -> [table]; the table has room for hint elements.
    static void MakeArray(lua_State* L, int base, int count, int hint)
    {
        lua_createtable(L, hint, 0);
        // Moves the new table below the staged values, so value i now sits at base + 1 + i and the
        // last one is on top.
        lua_insert(L, base + 1);
        // Each lua_rawseti pops the top value, so the elements are stored from the last to the
        // first; when the loop ends only the table is left at base + 1.
        for (int i = count; i >= 1; --i)
            lua_rawseti(L, base + 1, i);
    }

    // [stage: count key/value pairs] -> [table], stored in text order so that
    // a later duplicate key wins.
    static void MakeObject(lua_State* L, int base, int count, int hint)
    {
        lua_createtable(L, 0, hint);
        lua_insert(L, base + 1);
        for (int i = 0; i < count; ++i)
        {
            // Pair i has its key at base + 2 + 2i and its value just above. Copies are pushed
            // because lua_rawset pops what it stores, while popping the originals from the top
            // would reverse the order.
            lua_pushvalue(L, base + 2 + 2 * i);
            lua_pushvalue(L, base + 3 + 2 * i);
            lua_rawset(L, base + 1);
        }
        lua_settop(L, base + 1);
    }

    // Entered with the opening brace already consumed. On success exactly one new value, the
    // table, is on the Lua stack at base + 1. Until the table is made, the pairs lie in order
    // above base; afterwards each pair is stored as soon as its value is parsed.
    static bool ParseObject(ParseState* state, Token* token)
    {
        lua_State* L = state->L;
        if (!EnterNesting(state, 3))
            return false;
        int base = lua_gettop(L);
        bool made = !CanStage(state);
        if (made)
            lua_newtable(L);
        int count = 0;
        NextToken(state, token);
        if (token->m_Type != T_OBJ_END)
        {
            for (;;)
            {
                if (token->m_Type != T_STRING)
                    return FailExpected(state, "object key string", token);
                // The key has to be pushed before the next token is read, since an escaped string
                // in the value would overwrite the scratch buffer the key may lie in.
                lua_pushlstring(L, token->m_String, token->m_StringLength);
                NextToken(state, token);
                if (token->m_Type != T_COLON)
                    return FailExpected(state, "colon", token);
                NextToken(state, token);
                if (!ParseValue(state, token))
                    return false;
                ++count;
                if (made)
                    lua_rawset(L, -3);
                else if (count * 2 == STAGE_SLOTS)
                {
                    MakeObject(L, base, count, count * 2);
                    made = true;
                }
                NextToken(state, token);
                if (token->m_Type == T_OBJ_END)
                    break;
                if (token->m_Type != T_COMMA)
                    return FailExpected(state, "comma or object end", token);
                // After a comma a key is required, so the loop goes back to the string check and a
                // trailing comma, as in {"a":1,}, fails there.
                NextToken(state, token);
            }
        }
        if (!made)
            MakeObject(L, base, count, count);
        --state->m_Depth;
        return true;
    }

    // Works like ParseObject with one slot per element: the first 32 values are staged, then the
    // table is made with room for 64.
    static bool ParseArray(ParseState* state, Token* token)
    {
        lua_State* L = state->L;
        if (!EnterNesting(state, 2))
            return false;
        int base = lua_gettop(L);
        bool made = !CanStage(state);
        if (made)
            lua_newtable(L);
        int count = 0;
        NextToken(state, token);
        if (token->m_Type != T_ARR_END)
        {
            for (;;)
            {
                if (!ParseValue(state, token))
                    return false;
                // Counts nulls too, so later elements keep their index: [1,null,3] decoded with
                // nil for null sets indices 1 and 3 and leaves 2 empty.
                ++count;
                if (made)
                    lua_rawseti(L, -2, count);
                else if (count == STAGE_SLOTS)
                {
                    MakeArray(L, base, count, count * 2);
                    made = true;
                }
                NextToken(state, token);
                if (token->m_Type == T_ARR_END)
                    break;
                if (token->m_Type != T_COMMA)
                    return FailExpected(state, "comma or array end", token);
                NextToken(state, token);
            }
        }
        if (!made)
            MakeArray(L, base, count, count);
        --state->m_Depth;
        return true;
    }

    // Turns the token already read into one value on top of the Lua stack; containers read on from
    // there. Afterwards token holds the value's last token, so the caller has to fetch the next
    // one itself. On failure, partly built values may remain on the stack.
    static bool ParseValue(ParseState* state, Token* token)
    {
        lua_State* L = state->L;
        switch (token->m_Type)
        {
        case T_OBJ_BEGIN:
            return ParseObject(state, token);
        case T_ARR_BEGIN:
            return ParseArray(state, token);
        case T_STRING:
            lua_pushlstring(L, token->m_String, token->m_StringLength);
            return true;
        case T_NUMBER:
            lua_pushnumber(L, token->m_Number);
            return true;
        case T_BOOLEAN:
            lua_pushboolean(L, token->m_Boolean);
            return true;
        case T_NULL:
            // The null pointer keeps null distinguishable from a missing entry, and EncodeValue
            // writes it back as null. With nil, an object member whose value is null does not
            // appear in the table.
            if (state->m_Settings->m_DecodeNullAsUserdata)
                lua_pushlightuserdata(L, 0);
            else
                lua_pushnil(L);
            return true;
        default:
            return FailExpected(state, "value", token);
        }
    }

    // On success the decoded value is on top of the stack and 1 is returned. On failure it either
    // raises or returns 0, with the message in error_buffer; a buffer passed in must hold
    // ERROR_BUFFER_SIZE bytes.
    int Decode(lua_State* L, int options_index, const char* json, size_t length, int raise_errors, char* error_buffer)
    {
        char local_error[ERROR_BUFFER_SIZE];
        Settings settings;
        InitSettings(L, AbsoluteIndex(L, options_index), &settings);

        ParseState state;
        state.L = L;
        state.m_Start = json;
        state.m_End = json + length;
        state.m_Ptr = json;
        state.m_Settings = &settings;
        state.m_Depth = 0;
        state.m_HasScratch = false;
        state.m_ErrorBuffer = error_buffer ? error_buffer : local_error;
        // Makes the message an empty text when decoding succeeds.
        state.m_ErrorBuffer[0] = 0;

        bool ok;
        // JSON text starts with an ASCII character or space, which in UTF-16 or UTF-32 puts a zero
        // among the first two bytes. This has to be tested before scanning, because NextToken
        // would take that zero for the end of the text.
        if (length >= 2 && (json[0] == 0 || json[1] == 0))
        {
            ok = Fail(&state, "JSON parser does not support UTF-16 or UTF-32");
        }
        else
        {
            Token token;
            NextToken(&state, &token);
            ok = ParseValue(&state, &token);
            if (ok)
            {
                NextToken(&state, &token);
                // Only whitespace may follow the value; "1 2" is refused here.
                if (token.m_Type != T_END)
                    ok = FailExpected(&state, "the end", &token);
            }
        }
        // Must precede luaL_error, which leaves the function by a jump and would skip the release.
        if (state.m_HasScratch)
            StrBufFree(&state.m_Scratch);

        if (!ok)
        {
            if (raise_errors)
                return luaL_error(L, "%s", state.m_ErrorBuffer);
            return 0;
        }
        return 1;
    }

    // ---------------------------------------------------------------------
    // Encoding

    struct EncodeState
    {
        lua_State*      L;
        const Settings* m_Settings;
        strbuf          m_Buffer;
        char            m_Error[ERROR_BUFFER_SIZE];
    };

    static bool EncodeFail(EncodeState* state, const char* format, ...) __attribute__((format(printf, 2, 3)));
    static bool EncodeFail(EncodeState* state, const char* format, ...)
    {
        va_list args;
        va_start(args, format);
        vsnprintf(state->m_Error, sizeof(state->m_Error), format, args);
        va_end(args);
        return false;
    }

    static const char HEX_DIGITS[] = "0123456789abcdef";

    // Appends text as a quoted JSON string, copying plain runs whole and escaping the bytes
    // between them.
    static void AppendString(strbuf* out, const char* text, size_t length)
    {
        StrBufEnsureEmptyLength(out, length * 6 + 2);
        char* p = out->m_Buffer + out->m_Length;
        *p++ = '"';
        size_t i = 0;
        for (;;)
        {
            size_t run = i;
            while (i < length && !TABLES.m_EncodeEscape[(uint8_t)text[i]])
                ++i;
            memcpy(p, text + run, i - run);
            p += i - run;
            if (i == length)
                break;
            uint8_t byte = (uint8_t)text[i++];
            char escaped = TABLES.m_EncodeEscape[byte];
            *p++ = '\\';
            *p++ = escaped;
            if (escaped == 'u')
            {
                *p++ = '0';
                *p++ = '0';
                *p++ = HEX_DIGITS[byte >> 4];
                *p++ = HEX_DIGITS[byte & 15];
            }
        }
        *p++ = '"';
        out->m_Length = (size_t)(p - out->m_Buffer);
    }

    static bool AppendNumber(EncodeState* state, double value)
    {
        // JSON has no form for these values, so they fail instead of producing text that other
        // parsers reject.
        if (isnan(value) || isinf(value))
            return EncodeFail(state, "Cannot serialise %s: %s", "number", "must not be NaN or Infinity");
        strbuf* out = &state->m_Buffer;
        StrBufEnsureEmptyLength(out, FPCONV_G_FMT_BUFSIZE);
        // FormatNumber writes in place behind the existing text. Only the length it returns is
        // added, so the next append overwrites the terminating zero.
        out->m_Length += (size_t)FormatNumber(out->m_Buffer + out->m_Length, value, state->m_Settings->m_Precision);
        return true;
    }

    static void AppendLiteral(strbuf* out, const char* text, size_t length)
    {
        StrBufAppendMem(out, text, length);
    }

    static bool EncodeValue(EncodeState* state, int depth);

    // Expects the table on top of the stack. Indices without a value read as nil and are written
    // as null, so a table with keys 1 and 3 becomes three elements.
    static bool EncodeArray(EncodeState* state, int depth, int count)
    {
        lua_State* L = state->L;
        strbuf* out = &state->m_Buffer;
        StrBufAppendChar(out, '[');
        for (int i = 1; i <= count; ++i)
        {
            if (i > 1)
                StrBufAppendChar(out, ',');
            lua_rawgeti(L, -1, i);
            if (!EncodeValue(state, depth))
                return false;
            lua_pop(L, 1);
        }
        StrBufAppendChar(out, ']');
        return true;
    }

    // Expects the table on top and walks it in lua_next's order, which is unspecified, so the
    // order of members in the output is too.
    static bool EncodeObject(EncodeState* state, int depth)
    {
        lua_State* L = state->L;
        strbuf* out = &state->m_Buffer;
        StrBufAppendChar(out, '{');
        bool first = true;
        lua_pushnil(L);
        while (lua_next(L, -2) != 0)
        {
            if (!first)
                StrBufAppendChar(out, ',');
            first = false;
            int key_type = lua_type(L, -2);
            if (key_type == LUA_TNUMBER)
            {
                StrBufAppendChar(out, '"');
                // The number is read without converting the key: lua_tolstring would change it to
                // a string in its stack slot and confuse the following lua_next. It is safe below,
                // where the key is already a string.
                if (!AppendNumber(state, lua_tonumber(L, -2)))
                    return false;
                StrBufAppendChar(out, '"');
            }
            else if (key_type == LUA_TSTRING)
            {
                size_t length;
                const char* key = lua_tolstring(L, -2, &length);
                AppendString(out, key, length);
            }
            else
            {
                return EncodeFail(state, "Cannot serialise %s: %s", lua_typename(L, key_type),
                                  "table key must be a number or string");
            }
            StrBufAppendChar(out, ':');
            if (!EncodeValue(state, depth))
                return false;
            // Pops the value and keeps the key, from which lua_next continues.
            lua_pop(L, 1);
        }
        StrBufAppendChar(out, '}');
        return true;
    }

    // Walks the table once to choose between array and object, then writes it. The outermost table
    // has depth 1.
    static bool EncodeTable(EncodeState* state, int depth)
    {
        lua_State* L = state->L;
        const Settings* settings = state->m_Settings;
        // The depth limit is also what ends the recursion for a table that contains itself.
        if (depth > settings->m_EncodeDepthLimit || !lua_checkstack(L, 3))
            return EncodeFail(state, "Cannot serialise, excessive nesting (%d)", depth);

        // An array has only integer keys from 1 up; the first other key makes
        // the table an object.
        double max = 0.0;
        double count = 0.0;
        bool is_array = true;
        lua_pushnil(L);
        while (lua_next(L, -2) != 0)
        {
            if (lua_type(L, -2) == LUA_TNUMBER)
            {
                double key = lua_tonumber(L, -2);
                // Keys such as 0, -1 or 1.5 make the table an object. Infinity passes this test,
                // but as max it is then refused as excessively sparse.
                if (key >= 1.0 && floor(key) == key)
                {
                    if (key > max)
                        max = key;
                    count += 1.0;
                    lua_pop(L, 1);
                    continue;
                }
            }
            // The walk stops early, so the key goes as well as the value; EncodeObject needs the
            // table on top and starts its own walk.
            lua_pop(L, 2);
            is_array = false;
            break;
        }

        if (!is_array)
            return EncodeObject(state, depth);
        // With a ratio of 2 and a safe limit of 10, keys 1 and 20 give 2 * 2 = 4 < 20 and are
        // refused, while keys 1 to 5 and 10 pass because 10 does not exceed the safe limit. This
        // keeps one huge index from producing masses of nulls.
        if (max > settings->m_SparseSafe && count * settings->m_SparseRatio < max)
            return EncodeFail(state, "Cannot serialise %s: %s", "table", "excessively sparse array");
        // No key was seen at all, so the table is empty and nothing in it tells array from object;
        // the setting decides.
        if (max == 0.0)
        {
            if (settings->m_EncodeEmptyTableAsObject)
                AppendLiteral(&state->m_Buffer, "{}", 2);
            else
                AppendLiteral(&state->m_Buffer, "[]", 2);
            return true;
        }
        // max <= max(sparse safe, ratio * count), far below INT_MAX for any table Lua can hold.
        return EncodeArray(state, depth, (int)max);
    }

    // A __tostring may call the encoder again, whose tostring call may call
    // it again, each round on the same native stack. Every round is also a
    // protected call, so an error deep down would come back up as the text of
    // every level above it, its escapes doubling at each level. The rounds
    // are counted per thread (only rounds on one native stack nest) and
    // bounded; a refused round fails every round above it, whatever the
    // tostring functions in between do with the error. The counter is exact:
    // nothing can raise between its increment and its decrement.
    static const int TOSTRING_NESTING_LIMIT = 16;
    // Number of tostring calls currently running on this thread. Coroutines resumed on the same
    // thread share it, as they share the native stack.
    static thread_local int  t_ToStringNesting = 0;
    static thread_local bool t_ToStringRefused = false;

    static bool FailToStringNesting(EncodeState* state)
    {
        return EncodeFail(state, "Cannot serialise %s: %s", luaL_typename(state->L, -1), "tostring nests too deeply");
    }

    // Functions, userdata and coroutines are written as the text the global
    // tostring makes of them.
    static bool EncodeByToString(EncodeState* state, int depth)
    {
        lua_State* L = state->L;
        if (!lua_checkstack(L, 2))
            return EncodeFail(state, "Cannot serialise, excessive nesting (%d)", depth + 1);
        // With a limit of 16 the 17th nested round is refused. The mark then survives each
        // lua_pcall on the way out: round 16 drops the counter to 15 and fails, and so on until
        // the outermost round brings it to 0 and clears the mark.
        if (t_ToStringNesting >= TOSTRING_NESTING_LIMIT)
        {
            // The nesting is above 0 here: the round above clears the mark.
            t_ToStringRefused = true;
            return FailToStringNesting(state);
        }
        lua_getfield(L, LUA_GLOBALSINDEX, "tostring");
        lua_pushvalue(L, -2);
        ++t_ToStringNesting;
        // One value is left on the stack whether the call succeeds or not, the result or the error
        // value, so the single pop below is right in both cases.
        lua_pcall(L, 1, 1, 0);
        --t_ToStringNesting;
        if (t_ToStringRefused)
        {
            if (t_ToStringNesting == 0)
                t_ToStringRefused = false;
            // Removes the call's result so that the value being encoded is on top again;
            // FailToStringNesting reads its type from there.
            lua_pop(L, 1);
            return FailToStringNesting(state);
        }
        size_t length = 0;
        const char* text = "";
        int type = lua_type(L, -1);
        // Any other result leaves length at 0, so just the two quotes are written.
        if (type == LUA_TSTRING || type == LUA_TNUMBER)
            text = lua_tolstring(L, -1, &length);
        AppendString(&state->m_Buffer, text, length);
        // The popped value owns the bytes text points to, so it must stay on the stack until
        // AppendString has copied them.
        lua_pop(L, 1);
        return true;
    }

    // Writes the value on top of the stack. On success the stack is as it was found, which the
    // loops in EncodeArray and EncodeObject depend on; on failure values may be left over, and the
    // error raised by Encode discards them.
    static bool EncodeValue(EncodeState* state, int depth)
    {
        lua_State* L = state->L;
        strbuf* out = &state->m_Buffer;
        int type = lua_type(L, -1);
        switch (type)
        {
        case LUA_TSTRING:
        {
            size_t length;
            const char* text = lua_tolstring(L, -1, &length);
            AppendString(out, text, length);
            return true;
        }
        case LUA_TNUMBER:
            return AppendNumber(state, lua_tonumber(L, -1));
        case LUA_TTABLE:
            // Only tables increase the depth; plain values are written at the level of their
            // container.
            return EncodeTable(state, depth + 1);
        case LUA_TBOOLEAN:
            if (lua_toboolean(L, -1))
                AppendLiteral(out, "true", 4);
            else
                AppendLiteral(out, "false", 5);
            return true;
        case LUA_TNIL:
            AppendLiteral(out, "null", 4);
            return true;
        case LUA_TLIGHTUSERDATA:
            // Only the null pointer (json.null) has a JSON form; any other
            // pointer would silently turn into null, so it is refused.
            if (lua_touserdata(L, -1) == 0)
            {
                AppendLiteral(out, "null", 4);
                return true;
            }
            break;
        case LUA_TFUNCTION:
        case LUA_TUSERDATA:
        case LUA_TTHREAD:
            return EncodeByToString(state, depth);
        default:
            break;
        }
        return EncodeFail(state, "Cannot serialise %s: %s", lua_typename(L, type), "type not supported");
    }

    // Returns 1 with the text in out_json and out_length, or does not return at all: every failure
    // reported by EncodeValue is raised as a Lua error.
    int Encode(lua_State* L, int value_index, int options_index, char** out_json, size_t* out_length)
    {
        // Both indices are made absolute before the value is pushed, since a relative one would
        // then point to a different slot.
        value_index = AbsoluteIndex(L, value_index);
        Settings settings;
        InitSettings(L, AbsoluteIndex(L, options_index), &settings);

        EncodeState state;
        state.L = L;
        state.m_Settings = &settings;
        state.m_Error[0] = 0;
        StrBufInit(&state.m_Buffer, 0);
        StrBufReset(&state.m_Buffer);

        lua_pushvalue(L, value_index);
        if (!EncodeValue(&state, 0))
        {
            // Freed before raising because luaL_error does not return. The message lies in state
            // itself, not in the buffer, so it is still there to be copied into the Lua error.
            StrBufFree(&state.m_Buffer);
            return luaL_error(L, "%s", state.m_Error);
        }
        lua_pop(L, 1);
        *out_json = StrBufFreeToString(&state.m_Buffer, out_length);
        return 1;
    }
}
