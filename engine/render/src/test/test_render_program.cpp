// Uniform tables built from a program's reflection, on program heads filled
// by the test (no device needed: uniform reflection is read from the head).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <graphics/graphics_shader_private.h>
#include <qesdk/render/render_constants.h>
#include <qesdk/ylib/hash.h>
#include <qetest/log_capture.h>

#include "render/render_private.h"
#include "render/render_program.h"
#include "test_render_fake_program.h"

using namespace qeGraphics;
using namespace qeRender;
using qeRenderTest::FakeProgram;

namespace
{
    // Serves both ways: as the location of a uniform that has none in the program, and as the
    // answer of Tables::Location for a name that is not in the table.
    const HUniformLocation NO_LOCATION = INVALID_UNIFORM_LOCATION;

    // The three tables of one program, reserved and built as materials do.
    struct Tables
    {
        UniformLocationTable   m_Locations;
        qeArray<ConstantEntry> m_Constants;
        qeArray<Sampler>       m_Samplers;

        // Reserving comes first because it sizes the tables that building then fills; both calls
        // get the same uniform count.
        explicit Tables(HProgram program)
        {
            const uint32_t count = GetUniformCount(program);
            ReserveProgramUniformTables(program, count, m_Locations, m_Constants, m_Samplers);
            BuildProgramUniformTables(0, program, count, m_Locations, m_Constants, m_Samplers);
        }
        // Building creates the constants behind the entries, so they need an explicit delete; the
        // locations and samplers go with their containers.
        ~Tables() { DeleteConstantEntries(m_Constants); }

        // Looks the name up by its hash. A name the program does not have and a uniform left out
        // of the table both give NO_LOCATION.
        HUniformLocation Location(const char* name)
        {
            const HUniformLocation* location = m_Locations.Get(qeHashString64(name));
            return location ? *location : NO_LOCATION;
        }
    };

    TEST(RenderProgram, UniformTypeTable)
    {
        struct Case { uint32_t m_Type; bool m_Supported; bool m_Sampler; uint32_t m_TextureType; };
        // In each row, a type that counts as a sampler is also supported, but not the other way
        // round: TYPE_SAMPLER is supported without being a sampler, so such a uniform only gets a
        // location. Image and texture types count as samplers. TYPE_SAMPLER_3D_ARRAY maps to the
        // plain 3D texture type, while TYPE_TEXTURE_3D_ARRAY is not supported at all.
        const Case cases[] = {
            { TYPE_FLOAT,            false, false, 0 },
            { TYPE_FLOAT_VEC4,       true,  false, 0 },
            { TYPE_FLOAT_MAT4,       true,  false, 0 },
            { TYPE_SAMPLER_2D,       true,  true,  TEXTURE_TYPE_2D },
            { TYPE_SAMPLER_CUBE,     true,  true,  TEXTURE_TYPE_CUBE_MAP },
            { TYPE_SAMPLER_2D_ARRAY, true,  true,  TEXTURE_TYPE_2D_ARRAY },
            { TYPE_FLOAT_VEC2,       false, false, 0 },
            { TYPE_FLOAT_VEC3,       false, false, 0 },
            { TYPE_FLOAT_MAT2,       false, false, 0 },
            { TYPE_FLOAT_MAT3,       false, false, 0 },
            { TYPE_IMAGE_2D,         true,  true,  TEXTURE_TYPE_IMAGE_2D },
            { TYPE_TEXTURE_2D,       true,  true,  7 },
            { TYPE_SAMPLER,          true,  false, 0 },
            { TYPE_TEXTURE_2D_ARRAY, true,  true,  8 },
            { TYPE_TEXTURE_CUBE,     true,  true,  10 },
            { TYPE_SAMPLER_3D,       true,  true,  TEXTURE_TYPE_3D },
            { TYPE_TEXTURE_3D,       true,  true,  9 },
            { TYPE_IMAGE_3D,         true,  true,  TEXTURE_TYPE_IMAGE_3D },
            { TYPE_SAMPLER_3D_ARRAY, true,  true,  TEXTURE_TYPE_3D },
            { TYPE_TEXTURE_3D_ARRAY, false, false, 0 },
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Type);
            EXPECT_EQ(IsSupportedUniformType((Type) c.m_Type), c.m_Supported);
            EXPECT_EQ(IsSamplerUniformType((Type) c.m_Type), c.m_Sampler);
            // The texture type is asked for only when the type is a sampler; the 0 in the other
            // rows is a filler that is not compared.
            if (c.m_Sampler)
            {
                EXPECT_EQ((uint32_t) GetUniformTextureType((Type) c.m_Type), c.m_TextureType);
            }
        }
    }

    TEST(RenderProgram, UnsupportedUniformsWarnAndGetNoEntries)
    {
        // One uniform for each path: an unsupported type, a plain constant, a constant without a
        // location, a sampler, and a type that gets nothing but a location.
        FakeProgram program;
        program.Add("light_dir", TYPE_FLOAT_VEC3, 3)
               .Add("tint", TYPE_FLOAT_VEC4, 4)
               .Add("unused", TYPE_FLOAT_VEC4, NO_LOCATION)
               .Add("tex", TYPE_SAMPLER_2D, 5)
               .Add("bare", TYPE_SAMPLER, 6);

        // Has to exist before the first call that walks the uniforms, or the warning would be
        // missed.
        qeTest::LogCapture log;
        uint32_t constants = 0, samplers = 0;
        // The two constants are "tint" and "unused", the one sampler is "tex". The counts are
        // upper limits for reserving space, not the final table sizes: the constants table built
        // below ends up with one entry.
        CountProgramUniforms(program.Get(), GetUniformCount(program.Get()), &constants, &samplers);
        EXPECT_EQ(constants, 2u) << "a uniform without location is still counted";
        EXPECT_EQ(samplers, 1u) << "type 18 is neither";
        EXPECT_TRUE(log.Contains("WARNING:RENDER: Type for uniform light_dir is not supported (13)")) << testing::PrintToString(log.Take());

        Tables tables(program.Get());
        // "light_dir" does have a location, 3, in the program; it is left out because of its type.
        // "unused" has a supported type and is left out because it has no location.
        EXPECT_EQ(tables.Location("light_dir"), NO_LOCATION);
        EXPECT_EQ(tables.Location("unused"), NO_LOCATION);
        EXPECT_EQ(tables.Location("tint"), 4u);
        EXPECT_EQ(tables.Location("tex"), 5u);
        EXPECT_EQ(tables.Location("bare"), 6u);
        EXPECT_EQ(tables.m_Constants.Size(), 1u);
        EXPECT_EQ(FindConstantEntry(tables.m_Constants, qeHashString64("unused")), nullptr);
    }

    TEST(RenderProgram, ConstantsAndSamplersFromReflection)
    {
        // The numbers after the type are the location and, where given, the element count: "bones"
        // is an array of 2 matrices and "layers" an array of 4 samplers.
        FakeProgram program;
        program.Add("tint", TYPE_FLOAT_VEC4, 10)
               .Add("bones", TYPE_FLOAT_MAT4, 11, 2)
               .Add("tex", TYPE_SAMPLER_2D, 12)
               .Add("layers", TYPE_SAMPLER_2D_ARRAY, 13, 4)
               .Add("tint", TYPE_FLOAT_VEC4, 14)   // the same uniform in the other stage
               .Add("sky", TYPE_SAMPLER_CUBE, 15);
        Tables tables(program.Get());

        // A repeated name is not merged: the entries are "tint" at 10, "bones" at 11 and "tint" at
        // 14, in the order they were added.
        ASSERT_EQ(tables.m_Constants.Size(), 3u);
        Constant* bones = 0;
        ASSERT_TRUE(GetConstantEntry(tables.m_Constants, qeHashString64("bones"), &bones));
        uint32_t count = 0;
        GetConstantValues(bones, &count);
        // Values are counted in four-component vectors: 2 matrices of 4 vectors each make 8.
        EXPECT_EQ(count, 8u);
        EXPECT_EQ(GetConstantType(bones), CONSTANT_TYPE_USER_MATRIX4);
        EXPECT_EQ(GetConstantLocation(bones), 11);
        // Names such as "tint.x" exist for single vectors only, so the element ids of a matrix
        // constant stay 0.
        const ConstantEntry* bones_entry = FindConstantEntry(tables.m_Constants, qeHashString64("bones"));
        for (uint64_t id : bones_entry->m_ElementIds)
            EXPECT_EQ(id, 0u);

        const ConstantEntry& first = tables.m_Constants[0];
        const ConstantEntry& second = tables.m_Constants[2];
        EXPECT_EQ(first.m_ElementIds[0], qeHashString64("tint.x"));
        EXPECT_EQ(first.m_ElementIds[3], qeHashString64("tint.w"));
        // Each entry keeps the location of its own stage, while the location table has room for
        // one location per name, and there the 14 added later replaces the 10.
        EXPECT_EQ(GetConstantLocation(second.m_Constant), 14);
        EXPECT_EQ(tables.Location("tint"), 14u) << "a repeated name takes the later location";

        // Setting the first constant's values changes what the second uploads.
        const qeVMath::Vector4 red(1, 0, 0, 1);
        // The lookup by name reaches the first of the two entries. The count of 5 is more than
        // this constant holds: it is cut to the single vector there is, as the count of 1 checked
        // below shows, so one vector is enough as the source.
        SetConstantEntryValues(tables.m_Constants, qeHashString64("tint"), &red, 5);
        const qeVMath::Vector4* shared = GetConstantValues(second.m_Constant, &count);
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(shared[0].x, 1.0f);
        EXPECT_EQ(shared[0].w, 1.0f);
        // The second constant borrows the storage of the first and does not own it, so deleting
        // the entries must free the values only once, through the first.
        EXPECT_FALSE(IsConstantValuesOwned(second.m_Constant));

        SetConstantEntryType(tables.m_Constants, qeHashString64("tint"), CONSTANT_TYPE_WORLD);
        EXPECT_EQ(GetConstantType(first.m_Constant), CONSTANT_TYPE_WORLD);

        // Samplers follow the order in which they were added, and their index is the texture unit.
        // The bind slots come from the element count, so "layers" takes 4 and the others 1.
        ASSERT_EQ(tables.m_Samplers.Size(), 3u);
        EXPECT_EQ(tables.m_Samplers[0].m_Type, TEXTURE_TYPE_2D);
        EXPECT_EQ(tables.m_Samplers[0].m_BindSlots, 1u);
        EXPECT_EQ(tables.m_Samplers[1].m_Type, TEXTURE_TYPE_2D_ARRAY);
        EXPECT_EQ(tables.m_Samplers[1].m_BindSlots, 4u);
        EXPECT_EQ(tables.m_Samplers[2].m_Type, TEXTURE_TYPE_CUBE_MAP);
        EXPECT_EQ(tables.m_Samplers[2].m_NameHash, 0u) << "named only by the owner";
        // The location table already knows "sky" at 15, but the sampler record gets its name and
        // location only when SetSamplerEntry is called for it.
        EXPECT_EQ(tables.m_Samplers[2].m_Location, NO_LOCATION);
    }

    // Uniforms of type 18 only have a location; the location table must be
    // reserved for them too, whatever the constants and samplers.
    TEST(RenderProgram, LocationTableHoldsEveryUniformWithALocation)
    {
        struct Case { const char* m_What; uint32_t m_Bare; uint32_t m_Vectors; uint32_t m_Samplers; };
        // The second case shows why the reservation matters: it has 5 + 1 + 1 = 7 locations but
        // only 2 constants and samplers together, so a table sized from those two alone would be
        // too small.
        const Case cases[] = {
            { "only type 18", 2, 0, 0 },
            { "more type 18 than the rest", 5, 1, 1 },
            { "nothing at all", 0, 0, 0 },
            { "no type 18", 0, 2, 1 },
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_What);
            FakeProgram program;
            std::vector<std::string> names;
            // Locations are handed out in sequence, and the bare uniforms are added first, so
            // "bare0" gets 100, "bare1" gets 101 and so on, which the loop below relies on.
            HUniformLocation location = 100;
            for (uint32_t i = 0; i < c.m_Bare; ++i)
                program.Add(("bare" + std::to_string(i)).c_str(), TYPE_SAMPLER, location++);
            for (uint32_t i = 0; i < c.m_Vectors; ++i)
                program.Add(("vector" + std::to_string(i)).c_str(), TYPE_FLOAT_VEC4, location++);
            for (uint32_t i = 0; i < c.m_Samplers; ++i)
                program.Add(("sampler" + std::to_string(i)).c_str(), TYPE_SAMPLER_2D, location++);

            Tables tables(program.Get());
            EXPECT_EQ(tables.m_Locations.Size(), c.m_Bare + c.m_Vectors + c.m_Samplers);
            for (uint32_t i = 0; i < c.m_Bare; ++i)
                EXPECT_EQ(tables.Location(("bare" + std::to_string(i)).c_str()), 100u + i);
            EXPECT_EQ(tables.m_Constants.Size(), c.m_Vectors);
            EXPECT_EQ(tables.m_Samplers.Size(), c.m_Samplers);
            // In the "nothing at all" case this is also a lookup in an empty table, which has to
            // give the same answer.
            EXPECT_EQ(tables.Location("absent"), NO_LOCATION);
        }
    }

    TEST(RenderProgram, NamingSamplers)
    {
        // Two of the three uniforms are samplers, so "tex" is unit 0, "layers" is unit 1, and unit
        // 2 is the first one out of range.
        FakeProgram program;
        program.Add("tex", TYPE_SAMPLER_2D, 1)
               .Add("layers", TYPE_SAMPLER_2D_ARRAY, 2, 3)
               .Add("tint", TYPE_FLOAT_VEC4, 3);
        Tables tables(program.Get());

        const Sampler defaults;
        EXPECT_EQ(defaults.m_MinFilter, TEXTURE_FILTER_LINEAR_MIPMAP_NEAREST);
        EXPECT_EQ(defaults.m_MagFilter, TEXTURE_FILTER_LINEAR);
        EXPECT_EQ(defaults.m_UWrap, TEXTURE_WRAP_CLAMP_TO_EDGE);
        EXPECT_EQ(defaults.m_VWrap, TEXTURE_WRAP_CLAMP_TO_EDGE);
        EXPECT_EQ(defaults.m_WWrap, TEXTURE_WRAP_REPEAT);
        EXPECT_EQ(defaults.m_MaxAnisotropy, 1.0f);

        struct Case { const char* m_What; uint64_t m_Name; uint32_t m_Unit; bool m_Ok; };
        // The rows run in order on the same tables. The failing rows must leave the records alone.
        // The name only has to be in the location table, not belong to a sampler, so "tint" is
        // accepted for unit 1 and takes over the record that reflection made for "layers".
        const Case cases[] = {
            { "unit past the samplers", qeHashString64("tex"), 2, false },
            { "name hash 0", 0, 0, false },
            { "no such uniform", qeHashString64("missing"), 0, false },
            { "a constant's name still names the record", qeHashString64("tint"), 1, true },
            { "the sampler", qeHashString64("tex"), 0, true },
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_What);
            EXPECT_EQ(SetSamplerEntry(tables.m_Samplers, tables.m_Locations, c.m_Name, c.m_Unit, TEXTURE_WRAP_REPEAT, TEXTURE_WRAP_MIRRORED_REPEAT,
                                      TEXTURE_WRAP_CLAMP_TO_BORDER, TEXTURE_FILTER_NEAREST, TEXTURE_FILTER_NEAREST, 4.0f), c.m_Ok);
        }

        EXPECT_EQ(FindSamplerUnit(tables.m_Samplers, qeHashString64("tex")), 0);
        EXPECT_EQ(FindSamplerUnit(tables.m_Samplers, qeHashString64("tint")), 1);
        // "layers" is not found: no call gave a record that name, and its unit now carries "tint".
        EXPECT_EQ(FindSamplerUnit(tables.m_Samplers, qeHashString64("layers")), -1);
        EXPECT_EQ(GetSamplerEntry(tables.m_Samplers, 2), nullptr);

        SamplerInfo info;
        // A null sampler is answered with false, so the result of GetSamplerEntry can be passed on
        // without a check of its own.
        EXPECT_FALSE(GetSamplerInfo(0, &info));
        ASSERT_TRUE(GetSamplerInfo(GetSamplerEntry(tables.m_Samplers, 0), &info));
        EXPECT_EQ(info.m_NameHash, qeHashString64("tex"));
        EXPECT_EQ(info.m_Location, 1u);
        EXPECT_EQ(info.m_Type, TEXTURE_TYPE_2D);
        EXPECT_EQ(info.m_UWrap, TEXTURE_WRAP_REPEAT);
        EXPECT_EQ(info.m_VWrap, TEXTURE_WRAP_MIRRORED_REPEAT);
        EXPECT_EQ(info.m_WWrap, TEXTURE_WRAP_CLAMP_TO_BORDER);
        EXPECT_EQ(info.m_MinFilter, TEXTURE_FILTER_NEAREST);
        EXPECT_EQ(info.m_MaxAnisotropy, 4.0f);

        // Type and bind slots stay as reflection set them.
        const Sampler* renamed = GetSamplerEntry(tables.m_Samplers, 1);
        EXPECT_EQ(renamed->m_Type, TEXTURE_TYPE_2D_ARRAY);
        EXPECT_EQ(renamed->m_BindSlots, 3u);
        // The location does change with the name: it is now 3, the location of "tint", no longer
        // the 2 of "layers".
        EXPECT_EQ(renamed->m_Location, 3u);
    }

    TEST(RenderProgram, ElementNameHashes)
    {
        // Work space in which each name is put together before it is hashed. It has to hold the
        // uniform's name, the two-character suffix and the terminator: 7 bytes for "tint.x". The
        // hashes come back in the order x, y, z, w, the same order as m_ElementIds.
        char buffer[128];
        uint64_t hashes[4];
        MakeElementNameHashes("tint", buffer, sizeof(buffer), hashes);
        EXPECT_EQ(hashes[0], qeHashString64("tint.x"));
        EXPECT_EQ(hashes[1], qeHashString64("tint.y"));
        EXPECT_EQ(hashes[2], qeHashString64("tint.z"));
        EXPECT_EQ(hashes[3], qeHashString64("tint.w"));
    }
}
