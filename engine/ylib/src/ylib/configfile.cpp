// Project settings: source selection, the text parser with its command-line
// overrides, and the typed getters.
#include <qesdk/ylib/configfile.h>

#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <qesdk/ylib/array.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include "ylib/uri.h"

namespace qeConfigFile
{
    // Keys are kept only as the 64-bit hash of the full key "section.key".
    struct Entry
    {
        uint64_t m_KeyHash;
        // An offset stays right when the pool moves to a larger block while values are still being
        // added, and also when ParseText copies the pool into the finished Config.
        uint32_t m_ValueOffset;   // into the string pool
    };

    // The finished settings behind an HConfig. ParseText creates it on success, the caller holds
    // it until Delete, and the strings that come out of its pool live just as long.
    struct Config
    {
        qeArray<Entry> m_Entries;      // one per key, in order of first appearance
        qeArray<char>  m_StringPool;   // every value, NUL-terminated, back to back
    };

    static const char     CONFIG_PREFIX[]         = "--config=";
    static const uint32_t CONFIG_PREFIX_LENGTH    = sizeof(CONFIG_PREFIX) - 1;
    static const uint32_t MAX_SECTION_LENGTH      = 511;
    // Counts the section, the dot and the key together: after a section of 511 characters, 511 are
    // left for the key (1023 - 511 - 1).
    static const uint32_t MAX_KEY_LENGTH          = 1023;   // the full key "section.key"
    static const uint32_t INITIAL_ENTRY_CAPACITY  = 128;
    static const uint32_t ENTRY_CAPACITY_STEP     = 32;
    static const uint32_t INITIAL_POOL_CAPACITY   = 256;
    static const uint32_t MIN_POOL_CAPACITY_STEP  = 1024;
    // Far enough below the 32-bit unsigned limit that adding the closing newline cannot wrap a
    // uint32_t length.
    static const uint32_t MAX_FILE_SIZE           = 0x7FFFFFFF;

    // Head of a linked list whose nodes belong to the code that registers them. No lock guards it,
    // so registering must not overlap with loading, reading or deleting settings on another
    // thread.
    static ConfigExtension* g_FirstExtension = 0;

    // Indexed by the negated result code, so the order of the texts must follow the values.
    static const char* const RESULT_TEXTS[] = {
        "RESULT_OK",           //  0
        "RESULT_NO_FILE",      // -1
        "RESULT_TOO_LONG",     // -2
        "RESULT_SYNTAX",       // -3
        "RESULT_READ_ERROR",   // -4
        "RESULT_BAD_URI",      // -5
    };

    // Negates the code to get the index: -3 becomes 3 and gives "RESULT_SYNTAX". A positive code
    // turns negative and one beyond the table is too large; both end as "RESULT_UNKNOWN".
    const char* ResultToString(Result result)
    {
        int32_t index = -(int32_t)result;
        if (index < 0 || index >= (int32_t)(sizeof(RESULT_TEXTS) / sizeof(RESULT_TEXTS[0])))
            return "RESULT_UNKNOWN";
        return RESULT_TEXTS[index];
    }

    // ---------------------------------------------------------------------
    // Parsing

    // Hash set of the keys seen so far, so that a text with many keys is
    // still parsed in linear time. Slots hold entry index + 1 (0 = empty);
    // the set is kept at most half full.
    struct KeySet
    {
        qeArray<uint32_t> m_Slots;   // size = capacity, a power of two
        uint32_t          m_Count;
    };

    // State of one parse, kept on the stack of ParseText. Entries and values grow here and are
    // copied to a Config once the whole text has been accepted, so a failed parse leaves nothing
    // behind.
    struct Parser
    {
        const char*        m_Name;
        const char*        m_Text;     // carriage returns removed, newline appended
        uint32_t           m_Size;
        uint32_t           m_Pos;
        // Used in the error message. ParseStatements advances it when it steps over a newline, so
        // the other parse functions must leave newlines in place.
        int32_t            m_Line;
        int                m_Argc;
        const char* const* m_Argv;
        qeArray<Entry>     m_Entries;
        qeArray<char>      m_Pool;
        KeySet             m_Keys;
        // 0 before the first section header, so a key found there is stored with a leading dot, as
        // ".key".
        uint32_t           m_SectionLength;
        char               m_Section[MAX_SECTION_LENGTH + 1];
        char               m_Key[MAX_KEY_LENGTH + 1];   // the full key of the current line
    };

    static inline bool IsSpace(char c)
    {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    }

    // Leaves the newline out, unlike IsSpace: skipping blanks after '=' must stop at the end of
    // the line, or an empty value would swallow the next line.
    static inline bool IsBlank(char c)
    {
        return c == ' ' || c == '\t';
    }

    // A dot is not a name character, so neither a section name nor a key in the text can contain
    // one. The keys of overrides are not checked this way.
    static inline bool IsNameChar(char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    }

    // Folds the high half of the hash into the low half and masks it. The mask is capacity - 1,
    // which acts as a remainder because the capacity is a power of two: 256 slots give the mask
    // 255.
    static inline uint32_t KeySlot(uint64_t hash, uint32_t mask)
    {
        return (uint32_t)(hash ^ (hash >> 32)) & mask;
    }

    // Linear probing: starts at the slot the hash points to and walks on, wrapping at the end,
    // until it meets the hash or an empty slot. There is no other exit, so the set must keep empty
    // slots, which the half-full limit ensures.
    static bool HasKey(const Parser* parser, uint64_t hash)
    {
        const qeArray<uint32_t>& slots = parser->m_Keys.m_Slots;
        uint32_t capacity = slots.Size();
        // Before the first insertion there are no slots, and capacity - 1 would wrap to a mask of
        // all ones.
        if (capacity == 0)
            return false;
        uint32_t mask = capacity - 1;
        for (uint32_t i = KeySlot(hash, mask);; i = (i + 1) & mask)
        {
            uint32_t slot = slots[i];
            if (slot == 0)
                return false;
            if (parser->m_Entries[slot - 1].m_KeyHash == hash)
                return true;
        }
    }

    // Neither looks for duplicates nor grows the set. The caller must have ruled out the key and
    // made room, otherwise the search for an empty slot might not end.
    static void InsertKey(KeySet* set, uint64_t hash, uint32_t entry_index)
    {
        uint32_t mask = set->m_Slots.Size() - 1;
        uint32_t i = KeySlot(hash, mask);
        while (set->m_Slots[i] != 0)
            i = (i + 1) & mask;
        set->m_Slots[i] = entry_index + 1;
        set->m_Count++;
    }

    // Doubles the capacity, starting at 256, and rebuilds the set from m_Entries, since a new mask
    // moves keys to other slots. 256 slots serve 128 keys; for the 129th, 129 * 2 = 258 exceeds
    // 256 and the set grows to 512.
    static void GrowKeySet(Parser* parser)
    {
        KeySet& set = parser->m_Keys;
        uint32_t capacity = set.m_Slots.Size() ? set.m_Slots.Size() * 2 : 256;
        set.m_Slots.SetSize(0);
        set.m_Slots.SetCapacity(capacity);
        set.m_Slots.SetSize(capacity);
        memset(&set.m_Slots[0], 0, capacity * sizeof(uint32_t));
        set.m_Count = 0;
        for (uint32_t i = 0; i < parser->m_Entries.Size(); ++i)
            InsertKey(&set, parser->m_Entries[i].m_KeyHash, i);
    }

    // Stores a value under a full key unless the key is present already.
    // Returns false when the key was present.
    static bool AddEntry(Parser* parser, uint64_t hash, const char* value, uint32_t length)
    {
        if (HasKey(parser, hash))
            return false;
        // Growing has to come before the new entry is pushed: GrowKeySet inserts whatever is in
        // m_Entries, and the InsertKey at the end would then add the new entry a second time.
        if (((uint64_t)parser->m_Keys.m_Count + 1) * 2 > parser->m_Keys.m_Slots.Size())
            GrowKeySet(parser);

        if (parser->m_Entries.Full())
            parser->m_Entries.OffsetCapacity(ENTRY_CAPACITY_STEP);
        // Includes the closing NUL. A value of 10 characters needs 11 bytes and grows a full pool
        // by 1024; one of 2000 needs 2001 and grows it by that much.
        uint32_t needed = length + 1;
        if (parser->m_Pool.Remaining() < needed)
            parser->m_Pool.OffsetCapacity(needed > MIN_POOL_CAPACITY_STEP ? needed : MIN_POOL_CAPACITY_STEP);

        Entry entry;
        entry.m_KeyHash = hash;
        entry.m_ValueOffset = parser->m_Pool.Size();
        parser->m_Entries.Push(entry);
        if (length > 0)
            parser->m_Pool.PushArray(value, length);
        // Getters hand out a plain pointer into the pool, so the value has to end here. An empty
        // value is a lone NUL and thus differs from a missing key.
        parser->m_Pool.Push('\0');

        InsertKey(&parser->m_Keys, hash, parser->m_Entries.Size() - 1);
        return true;
    }

    // Splits "--config=section.key=value". Returns false for other arguments;
    // `valid` is false when the second '=' is missing.
    static bool SplitOverride(const char* arg, const char** key, uint32_t* key_length, const char** value, bool* valid)
    {
        if (!arg || strncmp(arg, CONFIG_PREFIX, CONFIG_PREFIX_LENGTH) != 0)
            return false;
        const char* k = arg + CONFIG_PREFIX_LENGTH;
        // The first '=' ends the key, later ones belong to the value: "--config=a.b=c=d" gives the
        // key "a.b" and the value "c=d". The key has no NUL of its own, which is why its length is
        // returned too.
        const char* eq = strchr(k, '=');
        *valid = eq != 0;
        // Without a second '=' the key, length and value stay unset, so callers must look at valid
        // before they use them.
        if (eq)
        {
            *key = k;
            *key_length = (uint32_t)(eq - k);
            *value = eq + 1;
        }
        return true;
    }

    // The value of the first override of the full key in m_Key, or null.
    static const char* FindOverride(const Parser* parser, uint32_t key_length)
    {
        // Compares text with m_Key, which ParseKeyLine has to fill first. The result points into
        // the argument string and is copied later by AddEntry.
        for (int i = 0; i < parser->m_Argc; ++i)
        {
            const char* key;
            const char* value;
            uint32_t length;
            bool valid;
            if (!SplitOverride(parser->m_Argv[i], &key, &length, &value, &valid))
                continue;
            if (!valid)
            {
                qeLogWarning("Invalid config option: %s", parser->m_Argv[i]);
                continue;
            }
            if (length == key_length && memcmp(key, parser->m_Key, length) == 0)
                return value;
        }
        return 0;
    }

    // Checks the character that must follow; a 0xFF byte there is a read error.
    static Result Expect(Parser* parser, char expected)
    {
        // On a mismatch the position stays where it is. No caller expects a newline, so the
        // position cannot step past the one that ends the text.
        char c = parser->m_Text[parser->m_Pos];
        if (c == expected)
        {
            parser->m_Pos++;
            return RESULT_OK;
        }
        return (uint8_t)c == 0xFF ? RESULT_READ_ERROR : RESULT_SYNTAX;
    }

    // Replaces the current section, which applies to the key lines below until the next header.
    // Blanks inside the brackets are a syntax error, while "[]" is accepted and gives an empty
    // name.
    static Result ParseSection(Parser* parser)
    {
        Result r = Expect(parser, '[');
        if (r != RESULT_OK)
            return r;
        uint32_t length = 0;
        while (IsNameChar(parser->m_Text[parser->m_Pos]))
        {
            // Tested before the write, so 511 characters fit and the last byte of the array is
            // left for the NUL.
            if (length == MAX_SECTION_LENGTH)
                return RESULT_TOO_LONG;
            parser->m_Section[length++] = parser->m_Text[parser->m_Pos++];
        }
        parser->m_Section[length] = '\0';
        parser->m_SectionLength = length;
        return Expect(parser, ']');
    }

    // Reads "key = value" up to the newline, which it leaves for ParseStatements to consume and
    // count. A matching override replaces the value before it is stored.
    static Result ParseKeyLine(Parser* parser)
    {
        const char* text = parser->m_Text;

        // The full key is built in place: "section" "." "key".
        uint32_t length = parser->m_SectionLength;
        memcpy(parser->m_Key, parser->m_Section, length);
        parser->m_Key[length++] = '.';
        while (IsNameChar(text[parser->m_Pos]))
        {
            if (length == MAX_KEY_LENGTH)
                return RESULT_TOO_LONG;
            parser->m_Key[length++] = text[parser->m_Pos++];
        }
        parser->m_Key[length] = '\0';

        while (IsBlank(text[parser->m_Pos]))
            parser->m_Pos++;
        Result r = Expect(parser, '=');
        if (r != RESULT_OK)
            return r;
        while (IsBlank(text[parser->m_Pos]))
            parser->m_Pos++;

        // The text ends with a newline, so this stops inside it.
        const char* value = text + parser->m_Pos;
        // Whatever stands before the newline belongs to the value, trailing blanks and comment
        // signs included: "a = 1 ; x" stores "1 ; x".
        while (text[parser->m_Pos] != '\n')
            parser->m_Pos++;
        uint32_t value_length = (uint32_t)(text + parser->m_Pos - value);

        const char* override_value = FindOverride(parser, length);
        if (override_value)
        {
            value = override_value;
            value_length = (uint32_t)strlen(override_value);
        }

        // FindValue hashes the same text with qeHashString64, so both functions must agree on the
        // hash. A repeated key is dropped with a warning and does not stop the parse.
        if (!AddEntry(parser, qeHashBuffer64(parser->m_Key, length), value, value_length))
            qeLogWarning("Config value '%s' specified twice. First value will be used.", parser->m_Key);
        return RESULT_OK;
    }

    // Alternates between skipping filler and handing one statement to ParseSection or
    // ParseKeyLine, and stops at the first error. A statement need not start a line: "[a] b=1" is
    // a header followed by a key.
    static Result ParseStatements(Parser* parser)
    {
        const char* text = parser->m_Text;
        for (;;)
        {
            // White space and comment lines between statements.
            while (parser->m_Pos < parser->m_Size)
            {
                uint32_t pos = parser->m_Pos;
                char c = text[pos];
                if (c == '\n')
                {
                    parser->m_Line++;
                    parser->m_Pos++;
                }
                else if (IsSpace(c))
                {
                    parser->m_Pos++;
                }
                else if ((c == '#' || c == ';') && (pos == 0 || text[pos - 1] == '\n'))
                {
                    // Comments are recognised at the very start of a line; an indented '#' goes to
                    // ParseKeyLine and fails there as a syntax error. The newline is left for the
                    // first branch, which counts the line.
                    while (text[parser->m_Pos] != '\n')
                        parser->m_Pos++;
                }
                else
                {
                    break;
                }
            }
            if (parser->m_Pos >= parser->m_Size)
                return RESULT_OK;

            Result r = text[parser->m_Pos] == '[' ? ParseSection(parser) : ParseKeyLine(parser);
            if (r != RESULT_OK)
                return r;
        }
    }

    // Adds the overrides whose keys the text did not have, in argument order.
    static void AddNewOverrides(Parser* parser)
    {
        // Runs after the text has been parsed. Done earlier, it would make ParseKeyLine report
        // each overridden key of the text as specified twice.
        for (int i = 0; i < parser->m_Argc; ++i)
        {
            const char* key;
            const char* value;
            uint32_t length;
            bool valid;
            if (!SplitOverride(parser->m_Argv[i], &key, &length, &value, &valid))
                continue;
            if (!valid)
            {
                qeLogWarning("Invalid config option: %s", parser->m_Argv[i]);
                continue;
            }
            // AddEntry refuses keys that are there already: those of the text, which were stored
            // with the override applied, and repeats on the command line, where the first one
            // stands. Neither gives a warning.
            AddEntry(parser, qeHashBuffer64(key, length), value, (uint32_t)strlen(value));
        }
    }

    // Cleans up the text, parses it, adds the remaining overrides and copies the result into
    // arrays of exact size. Files, HTTP bodies and memory buffers all come through here. On
    // success the caller owns the new Config; on failure the handle stays null.
    static Result ParseText(const char* name, const char* buffer, uint32_t size, int argc,
                            const char* const* argv, HConfig* config)
    {
        *config = 0;
        // A null buffer counts as an empty text, so a Config made of overrides alone is possible.
        if (!buffer)
            size = 0;
        if (size > MAX_FILE_SIZE)
        {
            qeLogError("Config file '%s' is too large (%u bytes)", name, size);
            return RESULT_READ_ERROR;
        }

        // Carriage returns are invisible to the grammar; the appended newline
        // ends the last line and bounds every scan for the end of a line.
        char* text = (char*)malloc((size_t)size + 1);
        if (!text)
        {
            qeLogError("Out of memory reading config file '%s' (%u bytes)", name, size);
            return RESULT_READ_ERROR;
        }
        uint32_t length = 0;
        for (uint32_t i = 0; i < size; ++i)
        {
            if (buffer[i] != '\r')
                text[length++] = buffer[i];
        }
        text[length++] = '\n';

        // Value initialisation zeroes the plain members, so the position and the section length
        // start at 0.
        Parser parser_storage = Parser();
        Parser* parser = &parser_storage;
        parser->m_Name = name;
        parser->m_Text = text;
        parser->m_Size = length;
        parser->m_Line = 1;
        parser->m_Argc = argv ? argc : 0;
        parser->m_Argv = argv;
        parser->m_Entries.SetCapacity(INITIAL_ENTRY_CAPACITY);
        parser->m_Pool.SetCapacity(INITIAL_POOL_CAPACITY);

        Result r = ParseStatements(parser);
        if (r == RESULT_OK)
        {
            AddNewOverrides(parser);

            Config* c = new Config();
            uint32_t entry_count = parser->m_Entries.Size();
            uint32_t pool_size = parser->m_Pool.Size();
            // An empty array has no element 0 to point at. A text without keys still gives a valid
            // Config, with no entries.
            if (entry_count > 0)
            {
                c->m_Entries.SetCapacity(entry_count);
                c->m_Entries.PushArray(&parser->m_Entries[0], entry_count);
            }
            if (pool_size > 0)
            {
                c->m_StringPool.SetCapacity(pool_size);
                c->m_StringPool.PushArray(&parser->m_Pool[0], pool_size);
            }
            *config = c;
        }
        else
        {
            qeLogWarning("Config file parse error in file '%s' at line: %d", name, parser->m_Line);
        }
        free(text);
        return r;
    }

    // ---------------------------------------------------------------------
    // Loading

    static void RunOnLoaded(HConfig config)
    {
        // Runs after a successful load, when the settings are complete and a hook can read them
        // through the getters.
        for (ConfigExtension* e = g_FirstExtension; e; e = e->m_Next)
        {
            if (e->m_OnLoaded)
                e->m_OnLoaded(config);
        }
    }

    static bool FileExists(const char* path)
    {
        struct stat st;
        return stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
    }

    // Reads the whole file into memory and hands it to ParseText, which makes its own copy, so the
    // buffer is freed here whatever the outcome.
    static Result LoadFile(const char* path, int argc, const char* const* argv, HConfig* config)
    {
        FILE* file = fopen(path, "rb");
        if (!file)
            return RESULT_NO_FILE;

        // Asks the open file, not the path, so the size belongs to the file that is read. On POSIX
        // systems opening a directory for reading can succeed, hence the directory test.
        struct stat st;
        if (fstat(fileno(file), &st) != 0 || S_ISDIR(st.st_mode))
        {
            fclose(file);
            return RESULT_NO_FILE;
        }
        if (st.st_size < 0 || (uint64_t)st.st_size > MAX_FILE_SIZE)
        {
            fclose(file);
            qeLogError("Config file '%s' is too large (%lld bytes)", path, (long long)st.st_size);
            return RESULT_READ_ERROR;
        }

        uint32_t size = (uint32_t)st.st_size;
        // malloc(0) may return null, which would make an empty file look like a lack of memory.
        char* buffer = (char*)malloc(size ? size : 1);
        if (!buffer)
        {
            fclose(file);
            qeLogError("Out of memory reading config file '%s' (%u bytes)", path, size);
            return RESULT_READ_ERROR;
        }
        size_t read = fread(buffer, 1, size, file);
        fclose(file);
        // A file that shrank after fstat comes up short here and is refused rather than parsed in
        // part.
        if (read != size)
        {
            free(buffer);
            return RESULT_READ_ERROR;
        }

        Result r = ParseText(path, buffer, size, argc, argv, config);
        free(buffer);
        return r;
    }

    static Result LoadFromSource(const char* url, int argc, const char* const* argv, HConfig* config)
    {
        qeURI::Parts* uri = (qeURI::Parts*)malloc(sizeof(qeURI::Parts));
        if (!uri)
            return RESULT_NO_FILE;

        Result r;
        // A cut record is not fatal by itself: the http branch refuses it, the file branch makes
        // its own test, and the branches below those open the original location instead of the
        // parts.
        bool cut = qeURI::Parse(url, uri) == qeURI::RESULT_CUT;
        if (strcmp(uri->m_Scheme, "http") == 0 || strcmp(uri->m_Scheme, "https") == 0)
        {
            // A host or path cut to fit would fetch the settings from elsewhere.
            if (cut)
            {
                qeLogError("Config file address is too long: '%s'", url);
                r = RESULT_BAD_URI;
            }
            else
            {
                // ParseText goes along as the callback, so a fetched body gets the same grammar
                // and overrides as a file.
                r = LoadFromHttp(url, uri, argc, argv, config, ParseText);
                if (r == RESULT_NO_FILE)
                    qeLogError("Unable to load config file '%s'", url);
            }
        }
        else if (strcmp(uri->m_Scheme, "file") == 0)
        {
            // The path runs to the end of the location, so a path that was
            // cut to fit the URI record is no longer a suffix of it: opening
            // the cut name could read some other file.
            size_t path_length = strlen(uri->m_Path);
            size_t url_length = strlen(url);
            if (path_length > url_length || memcmp(url + url_length - path_length, uri->m_Path, path_length) != 0)
            {
                qeLogError("Config file path is too long: '%s'", url);
                r = RESULT_NO_FILE;
            }
            else
            {
                r = LoadFile(uri->m_Path, argc, argv, config);
            }
        }
        else if (strcmp(uri->m_Scheme, "data") == 0 || strcmp(uri->m_Scheme, "host") == 0)
        {
            r = LoadFile(url, argc, argv, config);
        }
        else if (strlen(uri->m_Scheme) == 1)
        {
            // A drive letter: the whole location is a path.
            r = FileExists(url) ? LoadFile(url, argc, argv, config) : RESULT_NO_FILE;
        }
        else
        {
            r = RESULT_BAD_URI;
        }
        free(uri);
        return r;
    }

    Result Load(const char* url, int argc, const char* const* argv, HConfig* config)
    {
        QE_ASSERT(url);
        QE_ASSERT(config);
        *config = 0;

        Result r = LoadFromSource(url, argc, argv, config);
        if (r != RESULT_OK)
        {
            *config = 0;
            return r;
        }
        RunOnLoaded(*config);
        return RESULT_OK;
    }

    // The text is copied during the parse, so the buffer may be released after the call.
    Result LoadFromBuffer(const char* buffer, uint32_t size, int argc, const char* const* argv, HConfig* config)
    {
        QE_ASSERT(config);
        Result r = ParseText("<buffer>", buffer, size, argc, argv, config);
        if (r != RESULT_OK)
            return r;
        RunOnLoaded(*config);
        return RESULT_OK;
    }

    // The hooks run before the memory goes, so they can still read the settings. A null handle
    // does nothing and calls no hook.
    void Delete(HConfig config)
    {
        if (!config)
            return;
        for (ConfigExtension* e = g_FirstExtension; e; e = e->m_Next)
        {
            if (e->m_OnDeleting)
                e->m_OnDeleting(config);
        }
        delete config;
    }

    // ---------------------------------------------------------------------
    // Getters

    static const char* FindValue(HConfig config, const char* key)
    {
        if (!config || !key)
            return 0;
        // Takes the full "section.key" name and scans the entries in order, so the cost of a
        // lookup grows with the number of keys.
        uint64_t hash = qeHashString64(key);
        uint32_t count = config->m_Entries.Size();
        for (uint32_t i = 0; i < count; ++i)
        {
            const Entry& e = config->m_Entries[i];
            if (e.m_KeyHash == hash)
                return &config->m_StringPool[e.m_ValueOffset];
        }
        return 0;
    }

    // Finds the stored value or falls back to the default, then offers it to the extensions; the
    // first hook that returns true decides. Hooks are asked about missing keys too. A stored value
    // is returned as a pointer into the Config, not as a copy.
    const char* GetString(HConfig config, const char* key, const char* default_value)
    {
        const char* value = FindValue(config, key);
        if (!value)
            value = default_value;
        for (ConfigExtension* e = g_FirstExtension; e; e = e->m_Next)
        {
            const char* out;
            if (e->m_GetString && e->m_GetString(config, key, value, &out))
                return out;
        }
        return value;
    }

    // The whole value must be a decimal number: "12px", "12 " and an empty value are reported and
    // leave the default in place. The hooks then see the converted or default number.
    int32_t GetInt(HConfig config, const char* key, int32_t default_value)
    {
        int32_t result = default_value;
        const char* value = FindValue(config, key);
        if (value)
        {
            char* end = 0;
            errno = 0;
            long v = strtol(value, &end, 10);
            if (end == value || *end != '\0')
            {
                qeLogWarning("Unable to convert '%s' to int", value);
            }
            else
            {
                // Where long has 64 bits, the cast alone would mangle large values; "5000000000"
                // becomes 2147483647 instead. Where it has 32, strtol has already limited the
                // value.
                if (v > INT32_MAX)
                    v = INT32_MAX;
                else if (v < INT32_MIN)
                    v = INT32_MIN;
                result = (int32_t)v;
            }
        }
        for (ConfigExtension* e = g_FirstExtension; e; e = e->m_Next)
        {
            int32_t out;
            if (e->m_GetInt && e->m_GetInt(config, key, result, &out))
                return out;
        }
        return result;
    }

    // Works like GetInt, but strtod also takes exponents and the words "inf" and "nan", so a
    // caller that needs a finite number should use GetFloatInRange.
    float GetFloat(HConfig config, const char* key, float default_value)
    {
        float result = default_value;
        const char* value = FindValue(config, key);
        if (value)
        {
            char* end = 0;
            double v = strtod(value, &end);
            if (end == value || *end != '\0')
                qeLogWarning("Unable to convert '%s' to float", value);
            else
                result = (float)v;
        }
        for (ConfigExtension* e = g_FirstExtension; e; e = e->m_Next)
        {
            float out;
            if (e->m_GetFloat && e->m_GetFloat(config, key, result, &out))
                return out;
        }
        return result;
    }

    // Checks the final value, after default and hooks. For a range of 1 to 10 and a default of 5,
    // a value of 50 gives 10 with clamp and 5 without. A default that is used as the fallback is
    // not checked itself.
    int32_t GetIntInRange(HConfig config, const char* key, int32_t default_value, int32_t min, int32_t max, bool clamp)
    {
        int32_t value = GetInt(config, key, default_value);
        if (value >= min && value <= max)
            return value;
        int32_t used = clamp ? (value < min ? min : max) : default_value;
        qeLogWarning("Invalid value %d of \"%s\" (%d to %d); using %d", (int)value, key, (int)min, (int)max, (int)used);
        return used;
    }

    float GetFloatInRange(HConfig config, const char* key, float default_value, float min, float max, bool clamp)
    {
        float value = GetFloat(config, key, default_value);
        // Written so that NaN fails the test.
        if (value >= min && value <= max)
            return value;
        // NaN is not nearer to one bound than the other, so it takes the default even with clamp
        // set.
        float used = clamp && !isnan(value) ? (value < min ? min : max) : default_value;
        qeLogWarning("Invalid value %g of \"%s\" (%g to %g); using %g", (double)value, key, (double)min, (double)max,
                     (double)used);
        return used;
    }

    // ---------------------------------------------------------------------
    // Hooks

    void RegisterExtension(ConfigExtension* extension, void* name, OnLoaded on_loaded, OnDeleting on_deleting,
                           GetStringHook get_string, GetIntHook get_int, GetFloatHook get_float)
    {
        // The fields are written before the list is searched, so registering a linked node again
        // updates its hooks and keeps its place.
        extension->m_Name = name;
        extension->m_OnLoaded = on_loaded;
        extension->m_OnDeleting = on_deleting;
        extension->m_GetString = get_string;
        extension->m_GetInt = get_int;
        extension->m_GetFloat = get_float;

        // Linking a node twice would make the list a cycle.
        for (ConfigExtension* e = g_FirstExtension; e; e = e->m_Next)
        {
            if (e == extension)
                return;
        }
        // New nodes go to the front, so the extension registered last is asked first. The list
        // links the caller's node itself, which must therefore stay alive.
        extension->m_Next = g_FirstExtension;
        g_FirstExtension = extension;
    }
}
