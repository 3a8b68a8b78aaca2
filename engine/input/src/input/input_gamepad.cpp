// Gamepad configurations and the gamepad parts of a binding.
//
// A configuration says, for each logical gamepad input, which axis, button or
// hat of the device packet drives it. Configurations are registered under
// 32-bit keys: a GUID configuration under the hash of its GUID plus the
// hashes of GUID variants with the name checksum and/or the version zeroed
// (so a firmware update or a renamed device still finds its map), a legacy
// configuration under the hash of its device name, and the two built-in ones
// under the hashes of their own names.
//
// Map files come from outside: every index that would read past the device
// packet is unmapped with a warning when the maps are registered, so the
// per-frame step reads the packet without further checks.
#include "input/input_private.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include "input_ydf.h"

namespace qeInput
{
    // Input numbers from a map file index m_Inputs directly, so the engine's count and the
    // schema's count have to agree; adding an input to only one of them stops the build here.
    static_assert(GAMEPAD_INPUT_COUNT == (uint32_t)qeInputYDF::MAX_GAMEPAD_COUNT, "one configuration entry per gamepad input");

    // These two ids serve both as table keys and as the m_Id of the built-in configurations.
    // LogGamepadConfig and CreateGamepadBinding compare m_Id with them to tell a built-in
    // configuration from a loaded one.
    const uint32_t AUTOMATIC_GAMEPAD_CONFIG_ID = qeHashString32("AUTOMATIC_GAMEPAD_CONFIG_ID");
    const uint32_t UNKNOWN_GAMEPAD_CONFIG_ID   = qeHashString32("UNKNOWN_GAMEPAD_CONFIG_ID");

    // GUID bytes the variant keys leave out.
    static const uint32_t GUID_NAME_CRC_OFFSET = 2;    // bytes 2-3: checksum of the device name
    static const uint32_t GUID_VERSION_OFFSET  = 12;   // bytes 12-13: version
    static const uint32_t GUID_SIGNATURE       = 14;   // byte 14: driver signature character
    // For a GUID with this signature, registration adds no key without the version and
    // FindGamepadConfig tries none, so a differing version means no GUID match.
    static const uint8_t  GUID_SIGNATURE_NO_VERSION_VARIANTS = 'm';

    // Text length of a GUID at the start of a raw mapping, before its comma.
    static const uint32_t RAW_MAPPING_GUID_LENGTH = 32;

    // ------------------------------------------------------------------
    // Helpers

    static void CopyName(char* out, uint32_t capacity, const char* text)
    {
        // A null text is stored as an empty name. The capacity has to be at least 1, because
        // capacity - 1 is computed unsigned below.
        if (!text)
            text = "";
        size_t length = strlen(text);
        // One byte stays reserved for the terminator: with a capacity of 4, "abcdef" is stored as
        // "abc".
        if (length > capacity - 1)
            length = capacity - 1;
        memcpy(out, text, length);
        out[length] = '\0';
    }

    // Raw bytes, no text: not recorded.
    static uint32_t HashGUID(const qeHID::GamepadGUID& guid)
    {
        return qeHashBufferNoReverse32(guid.m_Data, sizeof(guid.m_Data));
    }

    // Works on its by-value copy, so the caller's GUID stays intact and calls can be nested to
    // clear both the checksum and the version.
    static qeHID::GamepadGUID ZeroBytes(qeHID::GamepadGUID guid, uint32_t offset)
    {
        guid.m_Data[offset] = 0;
        guid.m_Data[offset + 1] = 0;
        return guid;
    }

    // Little-endian whatever the host's byte order: bytes 34 12 give 0x1234.
    static uint32_t ReadU16(const qeHID::GamepadGUID& guid, uint32_t offset)
    {
        return (uint32_t)guid.m_Data[offset] | ((uint32_t)guid.m_Data[offset + 1] << 8);
    }

    // The lower half comes first: bytes 34 12 78 56 give 0x56781234.
    static uint32_t ReadU32(const qeHID::GamepadGUID& guid, uint32_t offset)
    {
        return ReadU16(guid, offset) | (ReadU16(guid, offset + 2) << 16);
    }

    static void UnmapAll(GamepadConfig* config)
    {
        // Zeroing alone is not enough: index 0 is a real axis, button or hat, so each entry also
        // needs the explicit unmapped marker.
        memset(config->m_Inputs, 0, sizeof(config->m_Inputs));
        for (uint32_t i = 0; i < GAMEPAD_INPUT_COUNT; ++i)
            config->m_Inputs[i].m_Index = UNMAPPED_GAMEPAD_INDEX;
    }

    // Overwrites all fields of the entry and checks no range. BuildEntries tests the input and the
    // index before calling it; the built-in table passes constants.
    static void Map(GamepadConfig* config, uint32_t input, GamepadEntryType type, uint16_t index, uint16_t hat_mask,
                    bool negate, bool scale, bool clamp)
    {
        GamepadConfigEntry& entry = config->m_Inputs[input];
        entry.m_Index = index;
        entry.m_Type = type;
        entry.m_HatMask = hat_mask;
        entry.m_Negate = negate;
        entry.m_Scale = scale;
        entry.m_Clamp = clamp;
    }

    static const char* InputName(uint32_t input)
    {
        const char* name = qeYDF::GetEnumName(&qeInputYDF::Gamepad_DESCRIPTOR, (int32_t)input);
        // A number without a schema name still yields a printable string, so the %s in the
        // warnings never receives null.
        return name ? name : "?";
    }

    GamepadConfig* GetGamepadConfig(Context* context, uint32_t key)
    {
        // Returns null for an unregistered key. The result points into the configuration array,
        // which a later RegisterGamepads may grow and FreeGamepadConfigs empties, so it should not
        // be kept across those calls. Bindings store the key in m_ConfigId and look it up again on
        // each update.
        const uint32_t* index = context->m_GamepadConfigTable.Get(key);
        if (!index)
            return 0;
        QE_ASSERT(*index < context->m_GamepadConfigs.Size());
        return &context->m_GamepadConfigs[*index];
    }

    // ------------------------------------------------------------------
    // Built-in configurations

    void InitAutomaticGamepadConfig(GamepadConfig* config, float dead_zone)
    {
        using namespace qeInputYDF;
        // The zero fill also leaves m_RawMapping null and m_Legacy 0, which makes
        // ApplyGamepadConfig choose the non-legacy layout for this configuration.
        memset(config, 0, sizeof(*config));
        CopyName(config->m_DeviceName, sizeof(config->m_DeviceName), "<automatic>");
        config->m_DeadZone = dead_zone;
        config->m_Id = AUTOMATIC_GAMEPAD_CONFIG_ID;
        UnmapAll(config);
        // A stick axis feeds two inputs, one negated, and the clamp keeps only the positive half
        // of each. With axis 0 at -0.5, the left input reads 0.5, while the right input clamps
        // -0.5 to 0.
        const GamepadEntryType AXIS = GAMEPAD_ENTRY_AXIS, BUTTON = GAMEPAD_ENTRY_BUTTON, HAT = GAMEPAD_ENTRY_HAT;
        //                          input                 type    index mask  negate scale  clamp
        Map(config, GAMEPAD_LSTICK_LEFT,  AXIS,   0,  0, true,  false, true);
        Map(config, GAMEPAD_LSTICK_RIGHT, AXIS,   0,  0, false, false, true);
        // Positive values of axis 1 count as down, so the up input is the negated one; axis 3
        // follows the same rule for the right stick.
        Map(config, GAMEPAD_LSTICK_DOWN,  AXIS,   1,  0, false, false, true);
        Map(config, GAMEPAD_LSTICK_UP,    AXIS,   1,  0, true,  false, true);
        Map(config, GAMEPAD_LSTICK_CLICK, BUTTON, 6,  0, false, false, false);
        // Triggers use the whole axis travel as one input: scaling turns -1 into 0, 0 into 0.5 and
        // 1 into 1.
        Map(config, GAMEPAD_LTRIGGER,     AXIS,   4,  0, false, true,  false);
        Map(config, GAMEPAD_LSHOULDER,    BUTTON, 8,  0, false, false, false);
        // The four pad directions share hat 0 and differ only in their mask, so a hat value that
        // carries two direction bits presses two inputs at once.
        Map(config, GAMEPAD_LPAD_LEFT,    HAT,    0,  qeHID::HAT_LEFT,  false, false, false);
        Map(config, GAMEPAD_LPAD_RIGHT,   HAT,    0,  qeHID::HAT_RIGHT, false, false, false);
        Map(config, GAMEPAD_LPAD_DOWN,    HAT,    0,  qeHID::HAT_DOWN,  false, false, false);
        Map(config, GAMEPAD_LPAD_UP,      HAT,    0,  qeHID::HAT_UP,    false, false, false);
        Map(config, GAMEPAD_RSTICK_LEFT,  AXIS,   2,  0, true,  false, true);
        Map(config, GAMEPAD_RSTICK_RIGHT, AXIS,   2,  0, false, false, true);
        Map(config, GAMEPAD_RSTICK_DOWN,  AXIS,   3,  0, false, false, true);
        Map(config, GAMEPAD_RSTICK_UP,    AXIS,   3,  0, true,  false, true);
        Map(config, GAMEPAD_RSTICK_CLICK, BUTTON, 7,  0, false, false, false);
        Map(config, GAMEPAD_RTRIGGER,     AXIS,   5,  0, false, true,  false);
        Map(config, GAMEPAD_RSHOULDER,    BUTTON, 9,  0, false, false, false);
        Map(config, GAMEPAD_RPAD_LEFT,    BUTTON, 2,  0, false, false, false);
        Map(config, GAMEPAD_RPAD_RIGHT,   BUTTON, 1,  0, false, false, false);
        Map(config, GAMEPAD_RPAD_DOWN,    BUTTON, 0,  0, false, false, false);
        Map(config, GAMEPAD_RPAD_UP,      BUTTON, 3,  0, false, false, false);
        Map(config, GAMEPAD_START,        BUTTON, 5,  0, false, false, false);
        Map(config, GAMEPAD_BACK,         BUTTON, 4,  0, false, false, false);
        Map(config, GAMEPAD_GUIDE,        BUTTON, 10, 0, false, false, false);
    }

    // Nothing is mapped here, so ordinary inputs produce no values; raw packet triggers and
    // connection events still work. Being marked legacy, it is refused by GetGUIDConfig and gets
    // the legacy layout from ApplyGamepadConfig.
    static void InitUnknownGamepadConfig(GamepadConfig* config)
    {
        memset(config, 0, sizeof(*config));
        CopyName(config->m_DeviceName, sizeof(config->m_DeviceName), "<unknown>");
        config->m_Id = UNKNOWN_GAMEPAD_CONFIG_ID;
        config->m_Legacy = 1;
        UnmapAll(config);
    }

    // ------------------------------------------------------------------
    // Registration

    static void AddConfig(Context* context, const GamepadConfig& config, uint32_t key)
    {
        // RegisterGamepads reserved room for every configuration and key.
        QE_ASSERT(!context->m_GamepadConfigs.Full());
        // The size before the push is the index of the new element. The table stores this index
        // rather than a pointer, so its entries stay right when the array is reallocated.
        uint32_t index = context->m_GamepadConfigs.Size();
        // The push copies the structure, and with it the m_RawMapping pointer. From here on the
        // array element owns that string, and FreeGamepadConfigs releases it.
        context->m_GamepadConfigs.Push(config);
        // A key that is already present takes no new room, so a full table is acceptable in that
        // case. It happens when the built-in configurations are registered again or when a map
        // takes over a variant key of another one.
        QE_ASSERT(context->m_GamepadConfigTable.Get(key) || !context->m_GamepadConfigTable.Full());
        context->m_GamepadConfigTable.Put(key, index);
    }

    // Expects AddConfig to have stored key already. It adds up to three more keys that lead to the
    // same index: without the checksum, without the version, and without both.
    void RegisterGamepadGUIDVariants(Context* context, const qeHID::GamepadGUID& guid, uint32_t key, uint32_t index)
    {
        qeHashTable<uint32_t, uint32_t>& table = context->m_GamepadConfigTable;
        uint32_t no_crc = HashGUID(ZeroBytes(guid, GUID_NAME_CRC_OFFSET));
        // When the checksum bytes are already zero, the variant equals the GUID's own key and
        // needs no entry. Otherwise the put takes the key over even if another map had it.
        if (no_crc != key)
            table.Put(no_crc, index);

        // Without vendor and product ids (or for drivers whose version is
        // part of the identity) a GUID without its version says too little.
        if (guid.m_Data[GUID_SIGNATURE] == GUID_SIGNATURE_NO_VERSION_VARIANTS || ReadU32(guid, 4) == 0 ||
            ReadU32(guid, 8) == 0)
            return;
        // Lets a device whose GUID differs from the map's only in bytes 12-13 find this
        // configuration.
        uint32_t no_version = HashGUID(ZeroBytes(guid, GUID_VERSION_OFFSET));
        if (no_version != key)
            table.Put(no_version, index);
        uint32_t neither = HashGUID(ZeroBytes(ZeroBytes(guid, GUID_NAME_CRC_OFFSET), GUID_VERSION_OFFSET));
        // The loosest key is the likeliest to be shared by several maps, so the first one to claim
        // it keeps it. The lookup also covers the case where this key equals the GUID's own, which
        // is in the table by now.
        if (!table.Get(neither))
            table.Put(neither, index);
    }

    // The GUID at the start of a raw mapping ("<32 hex digits>,..."), if any.
    static bool ParseRawMappingGUID(const char* raw, qeHID::GamepadGUID* guid)
    {
        memset(guid, 0, sizeof(*guid));
        // The length test comes before the index, so position 32 is read only when a character is
        // there. A mapping of exactly 32 digits without a comma is refused, and its map is then
        // registered by device name.
        if (!raw || strlen(raw) <= RAW_MAPPING_GUID_LENGTH || raw[RAW_MAPPING_GUID_LENGTH] != ',')
            return false;
        char text[RAW_MAPPING_GUID_LENGTH + 1];
        memcpy(text, raw, RAW_MAPPING_GUID_LENGTH);
        text[RAW_MAPPING_GUID_LENGTH] = '\0';
        return qeHID::GamepadGUIDFromString(text, guid);
    }

    // What one map's entries say, before they are checked against the packet.
    struct PendingEntry
    {
        // Kept as the plain number from the file, so that an unknown type survives until
        // BuildEntries can report it.
        int32_t  m_Type;
        // Held at full width until the limit check: cut to 16 bits earlier, an index of 65536
        // would become 0 and pass as valid.
        uint32_t m_Index;
        uint32_t m_HatMask;
        // Tells an input the map mentions from one that is merely zero-filled, since zeros alone
        // could look like a real entry for index 0.
        uint8_t  m_Mapped : 1;
        uint8_t  m_Negate : 1;
        uint8_t  m_Scale : 1;
        uint8_t  m_Clamp : 1;
    };

    // Fills the configuration's entries from a map. Entries that name no
    // gamepad input are skipped; entries whose type is unknown or whose index
    // lies beyond the device packet stay unmapped. Each is logged.
    static void BuildEntries(GamepadConfig* config, const qeInputYDF::GamepadMapRuntime& map)
    {
        PendingEntry pending[GAMEPAD_INPUT_COUNT];
        // Entries are collected first and checked afterwards, so an input listed twice is judged
        // once, by its final type and index.
        memset(pending, 0, sizeof(pending));
        for (uint32_t i = 0; i < map.m_Map.m_Count; ++i)
        {
            const qeInputYDF::GamepadMapEntry& entry = map.m_Map[i];
            // The cast turns a negative input into a very large number, -1 into 4294967295, so the
            // single comparison below refuses both ends of the range.
            uint32_t input = (uint32_t)entry.m_Input;
            if (input >= GAMEPAD_INPUT_COUNT)
            {
                qeLogWarning("Gamepad map for device '%s': unknown gamepad input %d is ignored.", config->m_DeviceName,
                             (int)entry.m_Input);
                continue;
            }
            // A later entry for the same input replaces the earlier one; the
            // modifiers of both accumulate.
            PendingEntry& p = pending[input];
            p.m_Mapped = 1;
            p.m_Type = (int32_t)entry.m_Type;
            p.m_Index = entry.m_Index;
            // The mask changes only with a hat entry. If a later button entry replaces it, the old
            // mask remains but has no effect, because ReadEntry looks at the mask for hats only.
            if (entry.m_Type == qeInputYDF::GAMEPAD_TYPE_HAT)
                p.m_HatMask = entry.m_HatMask;
            for (uint32_t m = 0; m < entry.m_Mod.m_Count; ++m)
            {
                switch (entry.m_Mod[m].m_Mod)
                {
                case qeInputYDF::GAMEPAD_MODIFIER_NEGATE: p.m_Negate = 1; break;
                case qeInputYDF::GAMEPAD_MODIFIER_SCALE:  p.m_Scale = 1; break;
                case qeInputYDF::GAMEPAD_MODIFIER_CLAMP:  p.m_Clamp = 1; break;
                default:
                    qeLogWarning("Gamepad map for device '%s': unknown modifier %d of %s is ignored.",
                                 config->m_DeviceName, (int)entry.m_Mod[m].m_Mod, InputName(input));
                    break;
                }
            }
        }

        for (uint32_t input = 0; input < GAMEPAD_INPUT_COUNT; ++input)
        {
            const PendingEntry& p = pending[input];
            // Inputs the map does not mention keep the unmapped marker that UnmapAll gave them
            // before this function was called.
            if (!p.m_Mapped)
                continue;
            const char* kind;
            uint32_t limit;
            // The number from the file is compared with the engine's entry types and later cast to
            // them without translation, so both enumerations have to keep the same values.
            switch (p.m_Type)
            {
            case GAMEPAD_ENTRY_AXIS:   kind = "axis";   limit = qeHID::MAX_GAMEPAD_AXIS_COUNT; break;
            case GAMEPAD_ENTRY_BUTTON: kind = "button"; limit = qeHID::MAX_GAMEPAD_BUTTON_COUNT; break;
            case GAMEPAD_ENTRY_HAT:    kind = "hat";    limit = qeHID::MAX_GAMEPAD_HAT_COUNT; break;
            default:
                qeLogWarning("Gamepad map for device '%s': %s has the unknown type %d and is unmapped.",
                             config->m_DeviceName, InputName(input), (int)p.m_Type);
                continue;
            }
            // The limit is a count, so the last valid index is one less: with a limit of 8, index
            // 7 is mapped and index 8 is refused.
            if (p.m_Index >= limit)
            {
                qeLogWarning("Gamepad map for device '%s': %s %u of %s is beyond the device packet (at most %u) "
                             "and is unmapped.", config->m_DeviceName, kind, p.m_Index, InputName(input), limit - 1);
                continue;
            }
            Map(config, input, (GamepadEntryType)p.m_Type, (uint16_t)p.m_Index, (uint16_t)(p.m_HatMask & 0xFFFF),
                p.m_Negate, p.m_Scale, p.m_Clamp);
        }
    }

    // Turns loaded maps into configurations. Names and raw mappings are copied and entries
    // converted, so nothing registered points into ddf afterwards. The context's dead zone is
    // copied too, so a change to it later does not reach configurations already registered.
    void RegisterGamepads(HContext context, const qeInputYDF::GamepadMapsRuntime* ddf)
    {
        if (!context || !ddf)
            return;
        uint64_t n = ddf->m_Mappings.m_Count;
        // A loaded file holds far fewer maps than this (each takes bytes of
        // the file), so the sizes below fit their 32-bit fields.
        QE_ASSERT(n < 0x10000000u);

        // Room for the two built-in configurations and every map, and for
        // four keys per map (its own and three GUID variants). Configurations
        // registered earlier keep their places and keys.
        qeArray<GamepadConfig>& configs = context->m_GamepadConfigs;
        // Reserving up front keeps the pushes in AddConfig within capacity. A first call with one
        // map needs room for 3 configurations and, further down, 6 keys.
        uint32_t config_capacity = configs.Size() + (uint32_t)n + 2;
        if (configs.Capacity() < config_capacity)
            configs.SetCapacity(config_capacity);
        qeHashTable<uint32_t, uint32_t>& table = context->m_GamepadConfigTable;
        uint32_t key_capacity = table.Size() + 4 * (uint32_t)n + 2;
        if (table.Capacity() < key_capacity)
        {
            // Sizes the table at two thirds of the key capacity: 6 keys give a table size of 4.
            uint32_t table_size = (2 * key_capacity) / 3;
            table.SetCapacity(table_size > 0 ? table_size : 1, key_capacity);
        }

        GamepadConfig config;
        // Both built-in configurations are added again on each call. Their keys then lead to the
        // newest copies, while older copies stay in the array until it is freed.
        InitAutomaticGamepadConfig(&config, context->m_GamepadDeadzone);
        AddConfig(context, config, AUTOMATIC_GAMEPAD_CONFIG_ID);
        InitUnknownGamepadConfig(&config);
        AddConfig(context, config, UNKNOWN_GAMEPAD_CONFIG_ID);

        for (uint32_t i = 0; i < (uint32_t)n; ++i)
        {
            const qeInputYDF::GamepadMapRuntime& map = ddf->m_Mappings[i];
            // The same local is reused for each map. Clearing it drops the m_RawMapping pointer of
            // the previous one, which already belongs to the array, so two configurations never
            // share a string.
            memset(&config, 0, sizeof(config));
            bool by_guid = ParseRawMappingGUID(map.m_RawMapping, &config.m_GUID);
            if (by_guid)
            {
                config.m_Legacy = 0;
                // With a GUID map, a dead zone of 0 means "not given" and selects the context's
                // default.
                config.m_DeadZone = map.m_DeadZone != 0.0f ? map.m_DeadZone : context->m_GamepadDeadzone;
            }
            else
            {
                config.m_Legacy = 1;
                // A legacy map's dead zone is taken as written, so 0 stays 0 and only a stick
                // exactly at rest falls inside it.
                config.m_DeadZone = map.m_DeadZone;
            }
            // The name has to be in place before BuildEntries, which prints it in its warnings,
            // and before the hash of a legacy key is taken from it.
            CopyName(config.m_DeviceName, sizeof(config.m_DeviceName), map.m_Device);
            // BuildEntries writes only the entries it accepts, so the rest must be marked unmapped
            // beforehand.
            UnmapAll(&config);
            BuildEntries(&config, map);

            // A legacy key is the hash of the stored name, after any cut by CopyName, not of the
            // text in the map.
            uint32_t key = by_guid ? HashGUID(config.m_GUID) : qeHashString32(config.m_DeviceName);
            config.m_Id = key;
            const GamepadConfig* existing = GetGamepadConfig(context, key);
            // A key counts as taken only if its configuration was registered under it as its own.
            // If it is merely a variant key of another map, this more exact map takes it over. For
            // example, a map whose checksum bytes are zero replaces the checksum-free key left by
            // an earlier map. Among true duplicates the first stays.
            if (existing && existing->m_Id == key)
            {
                qeLogWarning("Gamepad map for device '%s' already registered.", config.m_DeviceName);
                continue;
            }
            // Duplicated only after the check above, so a skipped map leaves no string without an
            // owner. The mapping cannot be null here, since parsing its GUID succeeded.
            if (by_guid)
                config.m_RawMapping = strdup(map.m_RawMapping);
            // Read before AddConfig pushes, so it is the position the new configuration will get;
            // the variant keys need it.
            uint32_t index = configs.Size();
            AddConfig(context, config, key);
            if (by_guid)
                RegisterGamepadGUIDVariants(context, config.m_GUID, key, index);
        }
    }

    void FreeGamepadConfigs(Context* context)
    {
        for (uint32_t i = 0; i < context->m_GamepadConfigs.Size(); ++i)
        {
            // Only GUID configurations own a string; for the others the pointer is null, which
            // free accepts.
            free(context->m_GamepadConfigs[i].m_RawMapping);
            context->m_GamepadConfigs[i].m_RawMapping = 0;
        }
        // The array and the table are emptied together, because a key left behind would lead to an
        // index past the end. Bindings that still hold a key find no configuration and warn once.
        context->m_GamepadConfigs.SetSize(0);
        context->m_GamepadConfigTable.Clear();
    }

    // ------------------------------------------------------------------
    // Finding a slot's configuration

    void ApplyGamepadConfig(Binding* binding, qeHID::Gamepad* gamepad, const GamepadConfig* config)
    {
        qeHID::Context* hid = binding->m_Context->m_HidContext;
        uint32_t capabilities = qeHID::GetGamepadCapabilities(hid, gamepad);
        // The legacy layout is chosen for a legacy configuration, or when a raw mapping exists and
        // the device reports that it can take one. A GUID configuration on a device without that
        // capability gets the other layout.
        bool legacy = (config->m_RawMapping && (capabilities & qeHID::GAMEPAD_CAPABILITY_RAW_MAPPING)) || config->m_Legacy;
        qeHID::SetGamepadLegacyLayout(gamepad, legacy);
        // The string remains the property of the configuration and is null for built-in and legacy
        // ones.
        qeHID::SetGamepadMapping(hid, gamepad, config->m_RawMapping);
    }

    // A GUID configuration registered under key (a name match does not count here).
    static GamepadConfig* GetGUIDConfig(Context* context, uint32_t key)
    {
        GamepadConfig* config = GetGamepadConfig(context, key);
        // GUID hashes and name hashes share one table, so a GUID hash could land on a legacy
        // entry. Returning null then lets the caller go on to its next key.
        return config && !config->m_Legacy ? config : 0;
    }

    // Searches from the most to the least specific: exact GUID, GUID variants, device name, the
    // automatic layout, then the unknown fallback. The search also changes the device's layout
    // and, for GUID and automatic matches, its mapping. The name is left empty when the device has
    // none.
    GamepadConfig* FindGamepadConfig(Binding* binding, qeHID::Gamepad* gamepad, char name[MAX_GAMEPAD_NAME_LENGTH])
    {
        Context* context = binding->m_Context;
        qeHID::Context* hid = context->m_HidContext;
        name[0] = '\0';

        qeHID::GamepadGUID guid;
        if (qeHID::GetGamepadGUID(hid, gamepad, &guid))
        {
            GamepadConfig* config = GetGUIDConfig(context, HashGUID(guid));
            if (!config)
                config = GetGUIDConfig(context, HashGUID(ZeroBytes(guid, GUID_NAME_CRC_OFFSET)));
            // Keys without the version are tried only when the 16-bit fields at bytes 4 and 8 are
            // both non-zero; otherwise unrelated devices without ids could end up with the same
            // map.
            if (!config && guid.m_Data[GUID_SIGNATURE] != GUID_SIGNATURE_NO_VERSION_VARIANTS && ReadU16(guid, 4) != 0 &&
                ReadU16(guid, 8) != 0)
            {
                config = GetGUIDConfig(context, HashGUID(ZeroBytes(guid, GUID_VERSION_OFFSET)));
                if (!config)
                    config = GetGUIDConfig(context, HashGUID(ZeroBytes(ZeroBytes(guid, GUID_NAME_CRC_OFFSET), GUID_VERSION_OFFSET)));
            }
            if (config)
            {
                // Applied at once, so a caller that only wants the name also leaves the device
                // with the right mapping.
                ApplyGamepadConfig(binding, gamepad, config);
                CopyName(name, MAX_GAMEPAD_NAME_LENGTH, config->m_DeviceName);
                return config;
            }
        }

        // No GUID matched, so the device is switched to the legacy layout, which suits both a name
        // match and the unknown fallback. The automatic case below undoes it through
        // ApplyGamepadConfig, whose result is false for a configuration with neither a raw mapping
        // nor the legacy mark.
        qeHID::SetGamepadLegacyLayout(gamepad, true);
        char device_name[MAX_GAMEPAD_NAME_LENGTH];
        qeHID::GetGamepadDeviceName(hid, gamepad, device_name);
        // A device without a name gets no configuration at all, not even a built-in one, and
        // CreateGamepadBinding then makes no part for it.
        if (device_name[0] == '\0')
            return 0;
        // A name match returns without applying the configuration; CreateGamepadBinding and
        // UpdateGamepadBinding do that after the search.
        GamepadConfig* config = GetGamepadConfig(context, qeHashString32(device_name));
        if (config)
        {
            CopyName(name, MAX_GAMEPAD_NAME_LENGTH, device_name);
            return config;
        }

        GamepadConfig* automatic = GetGamepadConfig(context, AUTOMATIC_GAMEPAD_CONFIG_ID);
        if ((qeHID::GetGamepadCapabilities(hid, gamepad) & qeHID::GAMEPAD_CAPABILITY_STANDARD_LAYOUT) && automatic)
        {
            ApplyGamepadConfig(binding, gamepad, automatic);
            qeHID::GetGamepadDeviceName(hid, gamepad, name);
            return automatic;
        }

        CopyName(name, MAX_GAMEPAD_NAME_LENGTH, device_name);
        return GetGamepadConfig(context, UNKNOWN_GAMEPAD_CONFIG_ID);
    }

    void LogGamepadConfig(Binding* binding, uint32_t gamepad_index, qeHID::Gamepad* gamepad, const GamepadConfig* config,
                          const char* name)
    {
        qeHID::Context* hid = binding->m_Context->m_HidContext;
        char device_name[MAX_GAMEPAD_NAME_LENGTH];
        qeHID::GetGamepadDeviceName(hid, gamepad, device_name);
        // Devices without a GUID keep this text, which no hexadecimal GUID can equal, so the
        // comparison below then reports the mapping's own GUID.
        char guid_text[qeHID::GAMEPAD_GUID_TEXT_LENGTH] = "<none>";
        qeHID::GamepadGUID guid;
        if (qeHID::GetGamepadGUID(hid, gamepad, &guid))
            qeHID::GamepadGUIDToString(&guid, guid_text);
        const char* config_name = config->m_DeviceName[0] ? config->m_DeviceName : "<unnamed>";
        int index = (int)gamepad_index;

        if (config->m_Id == AUTOMATIC_GAMEPAD_CONFIG_ID)
        {
            qeLogInfo("Gamepad %d '%s' guid=%s using automatic mapping.", index, device_name, guid_text);
        }
        else if (config->m_Id == UNKNOWN_GAMEPAD_CONFIG_ID)
        {
            qeLogInfo("Gamepad %d '%s' guid=%s using raw fallback (legacy=%s).", index, device_name, guid_text,
                      config->m_Legacy ? "true" : "false");
        }
        else if (!config->m_Legacy)
        {
            char mapping_guid[qeHID::GAMEPAD_GUID_TEXT_LENGTH];
            qeHID::GamepadGUIDToString(&config->m_GUID, mapping_guid);
            // The texts differ when the match came through a variant key; the mapping's name and
            // GUID are then logged to show which map was picked. An exact match needs only the
            // short line.
            if (strcmp(mapping_guid, guid_text) != 0)
                qeLogInfo("Gamepad %d '%s' guid=%s using GUID mapping '%s' (mapping_guid=%s).", index, device_name,
                          guid_text, config_name, mapping_guid);
            else
                qeLogInfo("Gamepad %d '%s' guid=%s", index, device_name, guid_text);
        }
        else
        {
            qeLogInfo("Gamepad %d '%s' guid=%s using legacy mapping '%s'.", index, device_name, guid_text,
                      name && name[0] ? name : config_name);
        }
    }

    // ------------------------------------------------------------------
    // Gamepad parts

    GamepadBinding* CreateGamepadBinding(Binding* binding, uint32_t gamepad_index)
    {
        // Returns null when no maps are registered, there is no HID context, the slot has no
        // gamepad, or no configuration is found. Otherwise the caller receives a newly allocated
        // part. A slot whose gamepad is not connected also gets one, so that a later connection
        // can be noticed.
        Context* context = binding->m_Context;
        if (context->m_GamepadConfigs.Empty() || !context->m_HidContext)
            return 0;
        qeHID::Gamepad* gamepad = qeHID::GetGamepad(context->m_HidContext, (uint8_t)gamepad_index);
        if (!gamepad)
            return 0;
        char name[MAX_GAMEPAD_NAME_LENGTH];
        GamepadConfig* config = FindGamepadConfig(binding, gamepad, name);
        if (!config)
        {
            // Nameless devices are skipped without a message.
            if (name[0])
                qeLogWarning("No gamepad map found for gamepad %d (%s). Ignored.", (int)gamepad_index, name);
            return 0;
        }

        bool connected = qeHID::IsGamepadConnected(gamepad);
        GamepadBinding* part = new GamepadBinding();
        part->m_Gamepad = gamepad;
        // The key is stored instead of the pointer, so the part stays valid when the configuration
        // array moves.
        part->m_ConfigId = config->m_Id;
        part->m_Flags = connected ? GAMEPAD_BINDING_CONNECTED : 0;
        // Needed for a name match or the unknown fallback, which the search returns without
        // applying; for the other results it repeats the same settings.
        ApplyGamepadConfig(binding, gamepad, config);
        if (config->m_Id == UNKNOWN_GAMEPAD_CONFIG_ID)
        {
            qeLogWarning("No gamepad map found for gamepad %d (%s). The raw gamepad map will be used.",
                         (int)gamepad_index, name);
            part->m_Flags |= GAMEPAD_BINDING_UNKNOWN;
        }
        if (connected)
            LogGamepadConfig(binding, gamepad_index, gamepad, config, name);
        BuildGamepadActions(binding, part, gamepad_index);
        return part;
    }

    // Zeroes both axes of a stick whose deflection lies inside the dead zone.
    static void ApplyDeadZone(const GamepadConfig& config, uint32_t horizontal_input, uint32_t vertical_input,
                              qeHID::GamepadState* state)
    {
        // Only the two entries passed in are looked at, left and up in practice. The opposite
        // directions benefit when they read the same axes, as in the automatic configuration.
        const GamepadConfigEntry& h = config.m_Inputs[horizontal_input];
        const GamepadConfigEntry& v = config.m_Inputs[vertical_input];
        // Only axis entries name axes: a stick mapped to buttons has no dead zone.
        if (h.m_Index == UNMAPPED_GAMEPAD_INDEX || v.m_Index == UNMAPPED_GAMEPAD_INDEX ||
            h.m_Type != GAMEPAD_ENTRY_AXIS || v.m_Type != GAMEPAD_ENTRY_AXIS)
            return;
        QE_ASSERT(h.m_Index < qeHID::MAX_GAMEPAD_AXIS_COUNT && v.m_Index < qeHID::MAX_GAMEPAD_AXIS_COUNT);
        float x = state->m_Axis[h.m_Index];
        float y = state->m_Axis[v.m_Index];
        // The zone is a circle around rest, compared in squares to avoid a root. With a zone of
        // 0.2, (0.1, 0.15) gives 0.0325 against 0.04 and is zeroed, while (0.2, 0.1) gives 0.05
        // and passes unchanged, without rescaling.
        if (x * x + y * y <= config.m_DeadZone * config.m_DeadZone)
        {
            state->m_Axis[h.m_Index] = 0.0f;
            state->m_Axis[v.m_Index] = 0.0f;
        }
    }

    // The value an entry reads from the packet; registration keeps its index
    // inside the packet.
    static float ReadEntry(const GamepadConfigEntry& entry, const qeHID::GamepadState& state)
    {
        switch (entry.m_Type)
        {
        case GAMEPAD_ENTRY_AXIS:
        {
            float v = state.m_Axis[entry.m_Index];
            // The order of the three steps matters: negation works on the signed axis, scaling
            // maps -1..1 to 0..1, and clamping comes last. A negated and scaled axis at 1 becomes
            // -1 and then 0.
            if (entry.m_Negate)
                v = -v;
            if (entry.m_Scale)
                v = (v + 1.0f) * 0.5f;
            if (entry.m_Clamp)
                v = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
            return v;
        }
        case GAMEPAD_ENTRY_BUTTON:
            return qeHID::ReadGamepadButton(&state, entry.m_Index) ? 1.0f : 0.0f;
        case GAMEPAD_ENTRY_HAT:
        {
            // Starts at 0, so if the call writes nothing, the hat counts as not pressed.
            uint8_t hat = 0;
            qeHID::ReadGamepadHat(&state, entry.m_Index, &hat);
            // One common bit is enough, so a mask with two directions is pressed by either of
            // them.
            return (hat & entry.m_HatMask) != 0 ? 1.0f : 0.0f;
        }
        default:
            return 0.0f;
        }
    }

    // Bit 0 is the disconnection, bit 1 the connection, and the reserved events start at bit 2: a
    // connection with reserved value 1 gives 2 | 4 = 6.
    static uint8_t EventByte(const qeHID::GamepadState& state)
    {
        return (uint8_t)((state.m_GamepadDisconnected ? 1 : 0) | (state.m_GamepadConnected ? 2 : 0) |
                         (state.m_EventReserved << 2));
    }

    static void SetConnectionEvent(Binding* binding, GamepadBinding* part, Action* action)
    {
        const qeHID::GamepadState& state = part->m_State;
        // Both event bits are cleared first, so an action that keeps its flags between frames does
        // not repeat an old event.
        uint16_t flags = action->m_Flags & ~(ACTION_FLAG_GAMEPAD_DISCONNECTED | ACTION_FLAG_GAMEPAD_CONNECTED);
        if (state.m_GamepadDisconnected)
            flags |= ACTION_FLAG_GAMEPAD_DISCONNECTED;
        if (state.m_GamepadConnected)
            flags |= ACTION_FLAG_GAMEPAD_CONNECTED;
        action->m_Flags = flags;
        // The identity fields below are filled only for a connection; a disconnection sets its
        // flag and leaves them as they were.
        if (!state.m_GamepadConnected)
            return;

        qeHID::Context* hid = binding->m_Context->m_HidContext;
        if (!qeHID::GetGamepadGUID(hid, part->m_Gamepad, &action->m_GamepadGUID))
            memset(&action->m_GamepadGUID, 0, sizeof(action->m_GamepadGUID));
        char name[MAX_GAMEPAD_NAME_LENGTH];
        // Called for the name alone and its result is ignored, though the search sets the device's
        // layout again as it goes.
        FindGamepadConfig(binding, part->m_Gamepad, name);
        static_assert(sizeof(name) <= sizeof(action->m_GamepadName), "a device name fits the action");
        size_t length = strlen(name);
        // Copies the terminator as well, while m_Count holds the length without it.
        memcpy(action->m_GamepadName, name, length + 1);
        action->m_Count = (int16_t)length;
        if (length > 0)
            action->m_Flags |= ACTION_FLAG_TEXT;
        uint32_t user_id = 0;
        if (!qeHID::GetGamepadUserId(hid, part->m_Gamepad, &user_id))
            user_id = 0;
        // The action has 16 bits for the user id, so only the lower half is kept.
        action->m_UserID = (uint16_t)user_id;
    }

    void UpdateGamepadBinding(Binding* binding, GamepadBinding* part, float dt)
    {
        // Runs before the early returns, so the actions of an empty slot are reset too.
        ResetActions(part->m_Actions);
        Context* context = binding->m_Context;
        bool connected = qeHID::IsGamepadConnected(part->m_Gamepad);
        if (part->m_Flags & GAMEPAD_BINDING_CONNECTED)
        {
            // Still read once more after a disconnection, for its event.
            if (!connected)
                part->m_Flags &= ~GAMEPAD_BINDING_CONNECTED;
        }
        else
        {
            // An empty slot costs no more than this per frame. After a disconnection, the first
            // update clears the flag and still reads the packet; the next one stops here.
            if (!connected)
                return;
            // Connected again: the device in the slot may be another one.
            char name[MAX_GAMEPAD_NAME_LENGTH];
            GamepadConfig* config = FindGamepadConfig(binding, part->m_Gamepad, name);
            // If the new device yields no configuration, the part keeps the key it had and goes on
            // with that configuration.
            if (config)
            {
                part->m_ConfigId = config->m_Id;
                ApplyGamepadConfig(binding, part->m_Gamepad, config);
                LogGamepadConfig(binding, part->m_Index, part->m_Gamepad, config, name);
            }
            // Clearing the warning bit lets a missing map be reported once more for the newly
            // connected device.
            part->m_Flags = (uint8_t)((part->m_Flags & ~(GAMEPAD_BINDING_CONNECTED | GAMEPAD_BINDING_NO_MAP_WARNING)) |
                                      GAMEPAD_BINDING_CONNECTED);
        }

        const GamepadConfig* config = GetGamepadConfig(context, part->m_ConfigId);
        if (!config)
        {
            // The bit limits the message to one per connection instead of one per frame.
            if (!(part->m_Flags & GAMEPAD_BINDING_NO_MAP_WARNING))
            {
                qeLogWarning("No gamepad map registered for gamepad %d, not used.", (int)part->m_Index);
                part->m_Flags |= GAMEPAD_BINDING_NO_MAP_WARNING;
            }
            return;
        }

        qeHID::GamepadState& state = part->m_State;
        qeHID::GetGamepadState(part->m_Gamepad, &state);   // consumes the connection events
        // Has to run before the trigger loop, because it changes the packet itself. Raw triggers
        // and the stored previous state therefore also see the zeroed sticks.
        ApplyDeadZone(*config, qeInputYDF::GAMEPAD_LSTICK_LEFT, qeInputYDF::GAMEPAD_LSTICK_UP, &state);
        ApplyDeadZone(*config, qeInputYDF::GAMEPAD_RSTICK_LEFT, qeInputYDF::GAMEPAD_RSTICK_UP, &state);

        for (uint32_t i = 0; i < part->m_Triggers.Size(); ++i)
        {
            const Trigger& trigger = part->m_Triggers[i];
            Action* action = part->m_Actions.Get(trigger.m_ActionId);
            if (!action)
                continue;
            uint32_t input = trigger.m_Input;
            // Without a matching event in this packet, such a trigger goes on to the ordinary
            // checks below. With one, it is finished here and does not go through UpdateAction.
            if ((input == qeInputYDF::GAMEPAD_CONNECTED && state.m_GamepadConnected) ||
                (input == qeInputYDF::GAMEPAD_DISCONNECTED && state.m_GamepadDisconnected))
            {
                SetConnectionEvent(binding, part, action);
                continue;
            }
            if (input == qeInputYDF::GAMEPAD_RAW)
            {
                // The sizes are those of the action's arrays, so the packet's arrays must be at
                // least as large; the two declarations have to change together.
                memcpy(action->m_GamepadAxis, state.m_Axis, sizeof(action->m_GamepadAxis));
                memcpy(action->m_GamepadButtons, state.m_Buttons, sizeof(action->m_GamepadButtons));
                memcpy(action->m_GamepadHats, state.m_Hat, sizeof(action->m_GamepadHats));
                action->m_GamepadEvents = EventByte(state);
                action->m_Flags |= ACTION_FLAG_GAMEPAD_PACKET;
                UpdateAction(context, action, dt);
                continue;
            }
            // Protects the lookup in m_Inputs from trigger inputs that have no configuration
            // entry.
            if (input >= GAMEPAD_INPUT_COUNT)
                continue;
            const GamepadConfigEntry& entry = config->m_Inputs[input];
            if (entry.m_Index == UNMAPPED_GAMEPAD_INDEX)
                continue;
            float v = ReadEntry(entry, state);
            // When several triggers feed one action, the value with the largest magnitude wins:
            // 0.3 followed by 0.8 gives 0.8, and 0.8 followed by 0.3 stays 0.8.
            if (fabsf(action->m_Value) < fabsf(v))
                action->m_Value = v;
            // Only an axis entry can raise this flag; a trigger that reads a button or a hat
            // leaves it cleared.
            action->m_Flags &= ~ACTION_FLAG_VALUE_CHANGED;
            if (entry.m_Type == GAMEPAD_ENTRY_AXIS && action->m_Value != action->m_PrevValue)
                action->m_Flags |= ACTION_FLAG_VALUE_CHANGED;
            UpdateAction(context, action, dt);
        }
        part->m_PreviousState = state;
    }

    // ------------------------------------------------------------------
    // Resource type "gamepadsc"

    qeResource::Result ResGamepadMapCreate(const qeResource::CreateParams* params)
    {
        qeInputYDF::GamepadMapsRuntime* ddf = 0;
        qeYDF::Result result = qeYDF::LoadMessage(params->m_Buffer, params->m_BufferSize, &ddf);
        if (result != qeYDF::RESULT_OK)
        {
            qeLogError("Unable to load gamepad maps '%s': %s", params->m_Filename ? params->m_Filename : "<unnamed>",
                       qeYDF::ResultToString(result));
            return qeResource::RESULT_FORMAT_ERROR;
        }
        // The resource now holds the message, and ResGamepadMapDestroy frees it. On a load error
        // nothing is stored.
        params->m_Resource->SetResource(ddf);
        // Reports the size of the serialized file, not of the structure built from it.
        params->m_Resource->SetResourceSize(params->m_BufferSize);
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResGamepadMapDestroy(const qeResource::DestroyParams* params)
    {
        // Configurations made by RegisterGamepads hold their own copies, so they outlive this
        // message.
        qeYDF::FreeMessage(params->m_Resource->GetResource());
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResGamepadMapRecreate(const qeResource::RecreateParams* params)
    {
        // The parameters are not touched, so the loaded maps stay as they are when a reload is
        // attempted.
        return qeResource::RESULT_NOT_SUPPORTED;
    }
}
