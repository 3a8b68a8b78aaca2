// Property containers from outside data: the first byte chooses the input.
//   even: the rest is a serialised container as a message payload carries it;
//   odd:  the rest is a compiled "property_declarations" message.
// Whatever is accepted must read back entry by entry, clone, merge, and
// survive another serialise/deserialise round.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <qesdk/gameobject/gameobject_props.h>
#include <qesdk/ydf/ydf.h>

#include "gameobject/gameobject_props_private.h"
#include "properties_ydf.h"
#include "quiet_log.h"

using namespace qeGameObject;

static void Check(bool condition)
{
    if (!condition)
        abort();
}

static void ReadEvery(const PropertyContainer* c)
{
    for (uint32_t i = 0; i < c->m_Count; ++i)
    {
        PropertyVariant v;
        int32_t result = PropertyContainerGetProperty(0, (uintptr_t)c, c->m_Ids[i], &v);
        Check(result == PROPERTY_RESULT_OK || result == PROPERTY_RESULT_INVALID_FORMAT);
        if (result == PROPERTY_RESULT_OK && v.m_Type == PROPERTY_TYPE_TEXT)
            Check(strlen(v.m_Text) < c->m_MemSize);
    }
}

static void Exercise(const PropertyContainer* c)
{
    ReadEvery(c);
    PropertyContainer* clone = ClonePropertyContainer(c);
    Check(clone != 0);
    ReadEvery(clone);
    // Every id of the base is in the overrides: the merge is the overrides.
    PropertyContainer* merged = MergePropertyContainer(c, clone);
    if (merged)
    {
        Check(merged->m_Count == c->m_Count);
        std::vector<uint8_t> bytes(merged->m_MemSize);
        PropertyContainerSerialize(merged, bytes.data(), (uint32_t)bytes.size());
        PropertyContainer* again = AllocPropertyContainer((uint32_t)bytes.size());
        Check(PropertyContainerDeserialize(bytes.data(), (uint32_t)bytes.size(), again));
        ReadEvery(again);
        DestroyPropertyContainer((uintptr_t)again);
        DestroyPropertyContainer((uintptr_t)merged);
    }
    DestroyPropertyContainer((uintptr_t)clone);
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qeFuzz::SilenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > (1u << 20))
        return 0;
    const uint8_t* payload = data + 1;
    const uint32_t payload_size = (uint32_t)(size - 1);
    if ((data[0] & 1) == 0)
    {
        // A copy the size of the payload, as a message hands it over: reads
        // past its end are caught.
        std::vector<uint8_t> copy(payload, payload + payload_size);
        PropertyContainer* block = AllocPropertyContainer(payload_size);
        Check(block != 0);
        if (PropertyContainerDeserialize(copy.data(), payload_size, block))
            Exercise(block);
        else
            Check(block->m_Count == 0);
        DestroyPropertyContainer((uintptr_t)block);
        return 0;
    }

    qeGameObjectYDF::PropertyDeclarations* decls = 0;
    if (qeYDF::LoadMessage(payload, payload_size, &decls) != qeYDF::RESULT_OK)
        return 0;
    PropertyContainer* c = CreatePropertyContainerFromYDF(decls);
    if (c)
        Exercise(c);
    DestroyPropertyContainer((uintptr_t)c);
    qeYDF::FreeMessage(decls);
    return 0;
}
