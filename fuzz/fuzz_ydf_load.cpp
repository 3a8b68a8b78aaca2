// Arbitrary bytes loaded as several message types, with pointers and in
// offsets mode. Whatever loads must save, load again to the same encoding,
// copy, and resolve from a copied block.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/memory.h>
#include <qesdk/ydf/ydf.h>

#include "data_ydf.h"
#include "engine_ydf.h"
#include "lua_ydf.h"
#include "manifest_ydf.h"
#include "resource_ydf.h"

#include "quiet_log.h"

// Each input is tried against seven descriptors, and for each one that accepts it the first saved
// encoding becomes the reference. A reloaded message and a relocated offsets-mode block must both
// save to those same bytes, while a plain copy only has to succeed and be freed. A broken
// expectation ends in abort, which the fuzzer records as a crash.
static const qeYDF::MessageDescriptor* const DESCRIPTORS[] = {
    qeResourceYDF::ManifestFile::m_YDFDescriptor,
    qeResourceYDF::ManifestData::m_YDFDescriptor,
    qeResourceYDF::Reload::m_YDFDescriptor,
    qeScriptYDF::Data::m_YDFDescriptor,
    qeGameObjectYDF::LuaModule::m_YDFDescriptor,
    qeEngineYDF::Reboot::m_YDFDescriptor,
    qeEngineYDF::StartRecord::m_YDFDescriptor,
};

static void Check(bool condition)
{
    if (!condition)
        abort();
}

static void Exercise(const uint8_t* data, uint32_t size, const qeYDF::MessageDescriptor* desc)
{
    void* message = 0;
    uint32_t block_size = 0;
    if (qeYDF::LoadMessageEx(data, size, desc, &message, false, &block_size) != qeYDF::RESULT_OK)
    {
        // Rejected input is a normal outcome, but it must leave no message behind and a block size
        // of 0, as there is nothing to free on this path.
        Check(message == 0 && block_size == 0);
        return;
    }
    qeArray<uint8_t> first;
    Check(qeYDF::SaveMessageToArray(message, desc, first) == qeYDF::RESULT_OK);
    uint32_t saved_size = 0;
    // The size computed without writing must agree with the bytes really written.
    Check(qeYDF::SaveMessageSize(message, desc, &saved_size) == qeYDF::RESULT_OK && saved_size == first.Size());

    // A saved message loads again and saves to the same bytes.
    static const uint8_t empty = 0;
    // A message can save to zero bytes; the loader then gets the address of a static byte with
    // size 0, not the start of an empty array.
    const uint8_t* saved = first.Size() ? first.Begin() : &empty;
    void* again = 0;
    Check(qeYDF::LoadMessage(saved, first.Size(), desc, &again) == qeYDF::RESULT_OK);
    qeArray<uint8_t> second;
    Check(qeYDF::SaveMessageToArray(again, desc, second) == qeYDF::RESULT_OK);
    Check(second.Size() == first.Size() && (first.Size() == 0 || memcmp(first.Begin(), second.Begin(), first.Size()) == 0));
    qeYDF::FreeMessage(again);

    void* copy = 0;
    Check(qeYDF::CopyMessage(message, desc, &copy) == qeYDF::RESULT_OK);
    qeYDF::FreeMessage(copy);
    qeYDF::FreeMessage(message);

    // Offsets mode: the block moves, the original is gone, the copy still saves the same.
    void* offsets = 0;
    uint32_t offsets_size = 0;
    Check(qeYDF::LoadMessageEx(data, size, desc, &offsets, true, &offsets_size) == qeYDF::RESULT_OK);
    // Both modes must lay out the same input in a block of the same size.
    Check(offsets_size == block_size);
    void* moved = 0;
    Check(qeMemory::AlignedMalloc(&moved, 16, offsets_size) == qeMemory::RESULT_OK);
    memcpy(moved, offsets, offsets_size);
    // Freed before the pointers are resolved, so anything in the copy that still refers to the old
    // block reads freed memory.
    qeYDF::FreeMessage(offsets);
    qeYDF::ResolvePointers(desc, moved);
    qeArray<uint8_t> third;
    Check(qeYDF::SaveMessageToArray(moved, desc, third) == qeYDF::RESULT_OK);
    Check(third.Size() == first.Size() && (first.Size() == 0 || memcmp(first.Begin(), third.Begin(), first.Size()) == 0));
    // This block came from AlignedMalloc, so it goes back through AlignedFree and not FreeMessage.
    qeMemory::AlignedFree(moved);
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qeFuzz::SilenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The cap of 1 MiB also keeps the cast of size to 32 bits lossless.
    if (size > (1u << 20))
        return 0;
    static const uint8_t empty = 0;
    const uint8_t* bytes = size ? data : &empty;
    for (const qeYDF::MessageDescriptor* desc : DESCRIPTORS)
        Exercise(bytes, (uint32_t)size, desc);
    return 0;
}
