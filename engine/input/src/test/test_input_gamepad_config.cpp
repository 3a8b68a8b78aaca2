// Registering gamepad maps: keys, GUID variants, dead zones, duplicates,
// entries that would read past the device packet, and the "gamepadsc"
// resource type. No window: these look at the registered configurations.
#include "test_input_helpers.h"

namespace qeInputTest
{
    using namespace qeInput;

    const char* MAP_GUID = "03000000aa0b0000cc0d000001000000";

    // Gives the key a map is registered under: the hash of the raw GUID bytes, not of the text.
    // Zeroing the checksum (bytes 2 and 3) or the version (bytes 12 and 13) first yields the key
    // of that variant. With both flags 0 it is the map's own key and equals the config's m_Id.
    inline uint32_t GUIDKey(const char* text, int zero_crc, int zero_version, char signature = 0)
    {
        qeHID::GamepadGUID guid;
        EXPECT_TRUE(qeHID::GamepadGUIDFromString(text, &guid));
        if (zero_crc)
            guid.m_Data[2] = guid.m_Data[3] = 0;
        if (zero_version)
            guid.m_Data[12] = guid.m_Data[13] = 0;
        if (signature)
            guid.m_Data[14] = (uint8_t)signature;
        return qeHashBuffer32(guid.m_Data, sizeof(guid.m_Data));
    }

    class GamepadConfigTest : public InputFixture
    {
    protected:
        GamepadConfig* Config(uint32_t key) { return GetGamepadConfig(m_Context, key); }
        GamepadConfig* Named(const char* name) { return Config(qeHashString32(name)); }
    };

    TEST_F(GamepadConfigTest, BuiltInConfigurationsComeWithTheMaps)
    {
        // Nothing is registered before the maps: no gamepad would get a part.
        EXPECT_EQ(nullptr, Config(AUTOMATIC_GAMEPAD_CONFIG_ID));
        RegisterGamepadMaps(m_Context, "");
        // An empty map file still adds the two built-in configs. The counts in the later tests
        // build on them: 9 is 2 plus seven maps, 3 is 2 plus one.
        ASSERT_EQ(2u, m_Context->m_GamepadConfigs.Size());
        GamepadConfig* automatic = Config(AUTOMATIC_GAMEPAD_CONFIG_ID);
        GamepadConfig* unknown = Config(UNKNOWN_GAMEPAD_CONFIG_ID);
        ASSERT_TRUE(automatic && unknown);
        EXPECT_EQ(qeHashString32("AUTOMATIC_GAMEPAD_CONFIG_ID"), automatic->m_Id);
        EXPECT_STREQ("<automatic>", automatic->m_DeviceName);
        EXPECT_EQ(0.2f, automatic->m_DeadZone);
        EXPECT_EQ(0u, automatic->m_Legacy);
        EXPECT_STREQ("<unknown>", unknown->m_DeviceName);
        EXPECT_EQ(1u, unknown->m_Legacy);
        EXPECT_EQ(0.0f, unknown->m_DeadZone);
        // Each slot must hold the unmapped marker and not 0, since 0 is a valid index.
        for (uint32_t i = 0; i < GAMEPAD_INPUT_COUNT; ++i)
            EXPECT_EQ(UNMAPPED_GAMEPAD_INDEX, unknown->m_Inputs[i].m_Index) << i;
        // The three non-button inputs stay unmapped in the automatic map too.
        EXPECT_EQ(UNMAPPED_GAMEPAD_INDEX, automatic->m_Inputs[qeInputYDF::GAMEPAD_CONNECTED].m_Index);
        EXPECT_EQ(UNMAPPED_GAMEPAD_INDEX, automatic->m_Inputs[qeInputYDF::GAMEPAD_RAW].m_Index);
    }

    // A map whose raw mapping starts with a GUID is matched by GUID and gets
    // the context's dead zone when it names none; any other map is matched
    // by device name and keeps its own dead zone (0: none).
    TEST_F(GamepadConfigTest, GUIDAndNameMapsAndTheirDeadZones)
    {
        // Seven maps in one message; only the first two have a usable GUID. The last three each
        // break one condition: Short Raw has 31 digits before the comma, No Comma has another
        // character where the comma belongs, and Bad Digit ends its 32 characters in 'g'. They
        // must fall back to matching by name and not be dropped.
        RegisterGamepadMaps(m_Context,
            std::string("mappings { device: \"Guid Pad\" raw_mapping: \"") + MAP_GUID + ",Guid Pad,a:b0\" }"
            "mappings { device: \"Guid Zone\" dead_zone: 0.3 raw_mapping: \"0300000011220000334400000a000000,x\" }"
            "mappings { device: \"Named Pad\" }"
            "mappings { device: \"Named Zone\" dead_zone: 0.25 }"
            "mappings { device: \"Short Raw\" raw_mapping: \"03000000aa0b0000cc0d00000100000,x\" }"
            "mappings { device: \"No Comma\" raw_mapping: \"03000000aa0b0000cc0d0000010000000x\" }"
            "mappings { device: \"Bad Digit\" raw_mapping: \"03000000aa0b0000cc0d00000100000g,x\" }");
        // The GUID variants of the first two maps do not add to this count.
        ASSERT_EQ(9u, m_Context->m_GamepadConfigs.Size());

        GamepadConfig* guid = Config(GUIDKey(MAP_GUID, 0, 0));
        ASSERT_TRUE(guid != nullptr);
        EXPECT_STREQ("Guid Pad", guid->m_DeviceName);
        EXPECT_EQ(0u, guid->m_Legacy);
        EXPECT_EQ(0.2f, guid->m_DeadZone);
        // RegisterGamepadMaps has already freed the message, so the name and raw mapping compared
        // here must be the config's own copies. The raw mapping is kept whole, with the GUID and
        // the comma in front.
        EXPECT_STREQ((std::string(MAP_GUID) + ",Guid Pad,a:b0").c_str(), guid->m_RawMapping);
        EXPECT_EQ(GUIDKey(MAP_GUID, 0, 0), guid->m_Id);
        ASSERT_TRUE(Config(GUIDKey("0300000011220000334400000a000000", 0, 0)) != nullptr);
        EXPECT_EQ(0.3f, Config(GUIDKey("0300000011220000334400000a000000", 0, 0))->m_DeadZone);

        struct Case { const char* m_Name; float m_DeadZone; };
        // Only Named Zone sets a dead zone. The others expect 0 and not 0.2, since a map matched
        // by name does not inherit the context's value.
        const Case legacy[] = { {"Named Pad", 0.0f}, {"Named Zone", 0.25f}, {"Short Raw", 0.0f}, {"No Comma", 0.0f},
                                {"Bad Digit", 0.0f} };
        for (const Case& c : legacy)
        {
            GamepadConfig* config = Named(c.m_Name);
            ASSERT_TRUE(config != nullptr) << c.m_Name;
            EXPECT_EQ(1u, config->m_Legacy) << c.m_Name;
            EXPECT_EQ(c.m_DeadZone, config->m_DeadZone) << c.m_Name;
            // Null also for the three maps that did give a raw mapping: without a valid GUID in
            // front its text is not kept.
            EXPECT_EQ(nullptr, config->m_RawMapping) << c.m_Name;
            EXPECT_EQ(qeHashString32(c.m_Name), config->m_Id);
        }
    }

    // A GUID map is also found with the device name's checksum and/or the
    // version zeroed; drivers that sign with 'm' and devices without vendor
    // or product ids get only the checksum variant.
    TEST_F(GamepadConfigTest, GUIDVariants)
    {
        const char* signed_m = "03000000aa0b0000cc0d000001006d00";   // byte 14 is 'm'
        // The vendor id in bytes 4 and 5 is zero while the checksum bytes 12 34 are set, so
        // zeroing the checksum gives a key that differs from the map's own.
        const char* no_vendor = "0300123400000000cc0d000001000000";
        RegisterGamepadMaps(m_Context,
            std::string("mappings { device: \"A\" raw_mapping: \"03001234aa0b0000cc0d000001000000,a\" }"
                        "mappings { device: \"M\" raw_mapping: \"") + signed_m + ",m\" }"
            "mappings { device: \"V\" raw_mapping: \"" + no_vendor + ",v\" }");
        const char* a = "03001234aa0b0000cc0d000001000000";
        const uint32_t a_key = GUIDKey(a, 0, 0);
        // The four combinations run from the full GUID to 03000000aa0b0000cc0d000000000000, with
        // both parts zeroed. Each key must lead to the same config, whose m_Id stays the hash of
        // the full GUID whichever variant found it.
        for (int crc = 0; crc < 2; ++crc)
        {
            for (int version = 0; version < 2; ++version)
            {
                GamepadConfig* config = Config(GUIDKey(a, crc, version));
                ASSERT_TRUE(config != nullptr) << crc << version;
                EXPECT_EQ(a_key, config->m_Id);
            }
        }
        EXPECT_TRUE(Config(GUIDKey(signed_m, 1, 0)) != nullptr);
        // For such drivers the version bytes remain part of the match, so the key with a zeroed
        // version finds nothing.
        EXPECT_EQ(nullptr, Config(GUIDKey(signed_m, 0, 1)));
        EXPECT_EQ(nullptr, Config(GUIDKey(signed_m, 1, 1)));
        EXPECT_TRUE(Config(GUIDKey(no_vendor, 1, 0)) != nullptr);
        EXPECT_EQ(nullptr, Config(GUIDKey(no_vendor, 0, 1)));
    }

    TEST_F(GamepadConfigTest, TheFirstMapOfADeviceWins)
    {
        LogCapture log;
        RegisterGamepadMaps(m_Context,
            "mappings { device: \"Pad\" map { input: GAMEPAD_START type: GAMEPAD_TYPE_BUTTON index: 7 } }"
            "mappings { device: \"Pad\" map { input: GAMEPAD_START type: GAMEPAD_TYPE_BUTTON index: 9 } }");
        EXPECT_NE(std::string::npos, log.Text().find("WARNING:INPUT: Gamepad map for device 'Pad' already registered."));
        EXPECT_EQ(3u, m_Context->m_GamepadConfigs.Size());
        ASSERT_TRUE(Named("Pad") != nullptr);
        // 7 comes from the first map. The second is dropped as a whole and does not merge into it,
        // unlike repeated entries inside one map.
        EXPECT_EQ(7u, Named("Pad")->m_Inputs[qeInputYDF::GAMEPAD_START].m_Index);
    }

    // Entries: a later entry for an input replaces the earlier one with the
    // modifiers accumulating; the hat mask counts only for hats.
    TEST_F(GamepadConfigTest, EntriesAndModifiers)
    {
        // The left trigger appears twice: axis 2 with negate, then axis 5 with scale and clamp.
        // The result is axis 5 with all three modifiers, as the later entry overwrites the index
        // but adds its modifiers to those already set. The start button gives a hat mask of 4
        // although it is no hat, so 0 must be stored for it.
        RegisterGamepadMaps(m_Context,
            "mappings { device: \"Pad\""
            "  map { input: GAMEPAD_LTRIGGER type: GAMEPAD_TYPE_AXIS index: 2 mod { mod: GAMEPAD_MODIFIER_NEGATE } }"
            "  map { input: GAMEPAD_LTRIGGER type: GAMEPAD_TYPE_AXIS index: 5 mod { mod: GAMEPAD_MODIFIER_SCALE }"
            "        mod { mod: GAMEPAD_MODIFIER_CLAMP } }"
            "  map { input: GAMEPAD_LPAD_UP type: GAMEPAD_TYPE_HAT index: 1 hat_mask: 1 }"
            "  map { input: GAMEPAD_START type: GAMEPAD_TYPE_BUTTON index: 3 hat_mask: 4 } }");
        GamepadConfig* config = Named("Pad");
        ASSERT_TRUE(config != nullptr);
        const GamepadConfigEntry& trigger = config->m_Inputs[qeInputYDF::GAMEPAD_LTRIGGER];
        EXPECT_EQ(5u, trigger.m_Index);
        EXPECT_EQ((uint32_t)GAMEPAD_ENTRY_AXIS, trigger.m_Type);
        EXPECT_EQ(1u, trigger.m_Negate);
        EXPECT_EQ(1u, trigger.m_Scale);
        EXPECT_EQ(1u, trigger.m_Clamp);
        const GamepadConfigEntry& hat = config->m_Inputs[qeInputYDF::GAMEPAD_LPAD_UP];
        EXPECT_EQ((uint32_t)GAMEPAD_ENTRY_HAT, hat.m_Type);
        EXPECT_EQ(1u, hat.m_Index);
        EXPECT_EQ(1u, hat.m_HatMask);
        EXPECT_EQ(0u, config->m_Inputs[qeInputYDF::GAMEPAD_START].m_HatMask);
        EXPECT_EQ(UNMAPPED_GAMEPAD_INDEX, config->m_Inputs[qeInputYDF::GAMEPAD_BACK].m_Index);
    }

    // Wire bytes of one map of device "Pad" with one entry, for values the
    // text format refuses (numbers that are no enumerator).
    inline std::string Varint(uint64_t value)
    {
        // Base-128 varint of protobuf: seven bits per byte, lowest group first, with the top bit
        // set on each byte but the last. 300 gives AC 02: the low bits 2C get the top bit because
        // 2 is left after the shift, then 02 ends it. The body runs before the loop test, so 0
        // yields the one byte 00 and not an empty string.
        std::string bytes;
        do
        {
            uint8_t b = value & 0x7F;
            value >>= 7;
            bytes.push_back((char)(value ? (b | 0x80) : b));
        } while (value);
        return bytes;
    }

    // A length-delimited field: the tag holds the field number above wire type 2, then come the
    // byte count and the payload. Field(1, "Pad") is 0A 03 50 61 64. Nested messages use the same
    // form, so the inner one is built first for its size to be known.
    inline std::string Field(uint32_t number, const std::string& payload)
    {
        return Varint((number << 3) | 2) + Varint(payload.size()) + payload;
    }

    // Takes plain integers so that a case can use an input or type that has no enumerator. Input
    // 28, type 1, index 0 gives the entry 08 1C 10 01 18 00, which is wrapped as field 3 behind
    // the device name and then as field 1 of the file.
    inline std::string WireMap(int32_t input, int32_t type, uint32_t index)
    {
        // The signed values are widened to 64 bits before encoding, as protobuf does for negative
        // enum values: -1 becomes ten bytes, nine FF and a final 01.
        std::string entry = Varint(1 << 3) + Varint((uint64_t)(int64_t)input) + Varint(2 << 3) +
                            Varint((uint64_t)(int64_t)type) + Varint(3 << 3) + Varint(index);
        return Field(1, Field(1, "Pad") + Field(3, entry));
    }

    inline std::string TextMap(const char* entry)
    {
        return EncodeMessage("input.gamepad_maps_runtime", std::string("mappings { device: \"Pad\" map { ") + entry + " } }");
    }

    // The device packet holds 32 axes, 64 buttons and 4 hats: an entry that
    // names one beyond them, an unknown type or an unknown input would read
    // (or write) past it, so it is unmapped with a warning when registered.
    TEST_F(GamepadConfigTest, EntriesBeyondThePacketAreUnmapped)
    {
        struct Case
        {
            std::string m_Maps;      // file bytes
            uint32_t    m_Input;     // GAMEPAD_INPUT_COUNT: none is mapped
            uint32_t    m_Index;     // UNMAPPED_GAMEPAD_INDEX: unmapped
            const char* m_Warning;   // null: none
        };
        // Limits come in pairs, the last index that fits and the first that does not: axes 31 and
        // 32, buttons 63 and 64, hats 3 and 4. A refused entry leaves its input unmapped, but an
        // unknown modifier only drops the modifier, so the guide button keeps index 1. For the
        // inputs 28 and -1 the index column is not read.
        const Case cases[] = {
            {TextMap("input: GAMEPAD_LTRIGGER type: GAMEPAD_TYPE_AXIS index: 31"), qeInputYDF::GAMEPAD_LTRIGGER, 31, nullptr},
            {TextMap("input: GAMEPAD_LTRIGGER type: GAMEPAD_TYPE_AXIS index: 32"), qeInputYDF::GAMEPAD_LTRIGGER, UNMAPPED_GAMEPAD_INDEX,
             "WARNING:INPUT: Gamepad map for device 'Pad': axis 32 of GAMEPAD_LTRIGGER is beyond the device packet (at most 31) and is unmapped."},
            {TextMap("input: GAMEPAD_START type: GAMEPAD_TYPE_BUTTON index: 63"), qeInputYDF::GAMEPAD_START, 63, nullptr},
            {TextMap("input: GAMEPAD_START type: GAMEPAD_TYPE_BUTTON index: 64"), qeInputYDF::GAMEPAD_START, UNMAPPED_GAMEPAD_INDEX,
             "WARNING:INPUT: Gamepad map for device 'Pad': button 64 of GAMEPAD_START is beyond the device packet (at most 63) and is unmapped."},
            // Would wrap to button 1 if narrowed before the check.
            {TextMap("input: GAMEPAD_START type: GAMEPAD_TYPE_BUTTON index: 65537"), qeInputYDF::GAMEPAD_START, UNMAPPED_GAMEPAD_INDEX,
             "button 65537 of GAMEPAD_START is beyond the device packet"},
            {TextMap("input: GAMEPAD_LPAD_UP type: GAMEPAD_TYPE_HAT index: 3 hat_mask: 1"), qeInputYDF::GAMEPAD_LPAD_UP, 3, nullptr},
            {TextMap("input: GAMEPAD_LPAD_UP type: GAMEPAD_TYPE_HAT index: 4 hat_mask: 1"), qeInputYDF::GAMEPAD_LPAD_UP, UNMAPPED_GAMEPAD_INDEX,
             "WARNING:INPUT: Gamepad map for device 'Pad': hat 4 of GAMEPAD_LPAD_UP is beyond the device packet (at most 3) and is unmapped."},
            {WireMap(qeInputYDF::GAMEPAD_BACK, 3, 0), qeInputYDF::GAMEPAD_BACK, UNMAPPED_GAMEPAD_INDEX,
             "WARNING:INPUT: Gamepad map for device 'Pad': GAMEPAD_BACK has the unknown type 3 and is unmapped."},
            {WireMap(28, 1, 0), GAMEPAD_INPUT_COUNT, 0,
             "WARNING:INPUT: Gamepad map for device 'Pad': unknown gamepad input 28 is ignored."},
            {WireMap(-1, 1, 0), GAMEPAD_INPUT_COUNT, 0,
             "WARNING:INPUT: Gamepad map for device 'Pad': unknown gamepad input -1 is ignored."},
            {TextMap("input: GAMEPAD_GUIDE type: GAMEPAD_TYPE_BUTTON index: 1 mod { mod: MAX_GAMEPAD_MODIFIER_COUNT }"),
             qeInputYDF::GAMEPAD_GUIDE, 1,
             "WARNING:INPUT: Gamepad map for device 'Pad': unknown modifier 3 of GAMEPAD_GUIDE is ignored."},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Warning ? c.m_Warning : "valid");
            // Each case registers the device Pad again. With the previous config still in place
            // the first map would win and the new one would be rejected as a duplicate, so the
            // configs are freed first.
            FreeGamepadConfigs(m_Context);
            qeInputYDF::GamepadMapsRuntime* ddf = 0;
            ASSERT_EQ(qeYDF::RESULT_OK, qeYDF::LoadMessage(c.m_Maps.data(), (uint32_t)c.m_Maps.size(), &ddf));
            LogCapture log;
            RegisterGamepads(m_Context, ddf);
            qeYDF::FreeMessage(ddf);
            std::string text = log.Text();
            if (c.m_Warning)
                EXPECT_NE(std::string::npos, text.find(c.m_Warning)) << text;
            else
                EXPECT_EQ(std::string::npos, text.find("WARNING")) << text;
            // The config is registered even when its only entry was refused.
            GamepadConfig* config = Named("Pad");
            ASSERT_TRUE(config != nullptr);
            if (c.m_Input < GAMEPAD_INPUT_COUNT)
            {
                EXPECT_EQ(c.m_Index, config->m_Inputs[c.m_Input].m_Index);
            }
            else
            {
                // An unknown input has no slot of its own, so the whole array is checked to show
                // that the entry did not land in another input's slot.
                for (uint32_t i = 0; i < GAMEPAD_INPUT_COUNT; ++i)
                    EXPECT_EQ(UNMAPPED_GAMEPAD_INDEX, config->m_Inputs[i].m_Index) << i;
            }
        }
    }

    TEST_F(GamepadConfigTest, ResourceType)
    {
        std::string bytes = EncodeMessage("input.gamepad_maps_runtime", "mappings { device: \"Pad\" dead_zone: 0.5 }");
        qeResource::ResourceDescriptor descriptor;
        memset(&descriptor, 0, sizeof(descriptor));
        qeResource::CreateParams create;
        memset(&create, 0, sizeof(create));
        create.m_Filename = "/input/default.gamepadsc";
        create.m_Buffer = bytes.data();
        create.m_BufferSize = (uint32_t)bytes.size();
        create.m_Resource = &descriptor;
        ASSERT_EQ(qeResource::RESULT_OK, ResGamepadMapCreate(&create));
        // The resource is the loaded message, not a set of configs. The context learns of the maps
        // only when RegisterGamepads is called with it.
        const qeInputYDF::GamepadMapsRuntime* maps = (const qeInputYDF::GamepadMapsRuntime*)descriptor.GetResource();
        ASSERT_TRUE(maps != nullptr);
        ASSERT_EQ(1u, maps->m_Mappings.m_Count);
        EXPECT_STREQ("Pad", maps->m_Mappings[0].m_Device);
        RegisterGamepads(m_Context, maps);
        ASSERT_TRUE(Named("Pad") != nullptr);
        EXPECT_EQ(0.5f, Named("Pad")->m_DeadZone);

        qeResource::RecreateParams recreate;
        memset(&recreate, 0, sizeof(recreate));
        recreate.m_Buffer = bytes.data();
        recreate.m_BufferSize = (uint32_t)bytes.size();
        recreate.m_Resource = &descriptor;
        // The bytes are the ones create accepted, so the refusal concerns reloading as such and
        // not the content.
        EXPECT_EQ(qeResource::RESULT_NOT_SUPPORTED, ResGamepadMapRecreate(&recreate));
        qeResource::DestroyParams destroy;
        memset(&destroy, 0, sizeof(destroy));
        destroy.m_Resource = &descriptor;
        EXPECT_EQ(qeResource::RESULT_OK, ResGamepadMapDestroy(&destroy));

        // A map without its required device name, and bytes that are no message.
        const std::string broken[] = { EncodeMessage("input.gamepad_maps_runtime", "mappings { dead_zone: 1 }"),
                                       std::string("\x0a\x05\x0a\x09", 4) };
        // create keeps its file name and descriptor; only the buffer changes. The second input
        // announces a field of five bytes but ends after two, so it must be refused rather than
        // read past its end.
        for (const std::string& b : broken)
        {
            LogCapture log;
            create.m_Buffer = b.data();
            create.m_BufferSize = (uint32_t)b.size();
            EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, ResGamepadMapCreate(&create));
            EXPECT_NE(std::string::npos, log.Text().find("ERROR:INPUT: Unable to load gamepad maps '/input/default.gamepadsc'"));
        }
    }
}
