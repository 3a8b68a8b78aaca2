// Host texts to addresses and addresses back to text. The resolver is held to
// numeric forms, so no input can start a query that leaves the machine.
#include <qesdk/ylib/socket.h>
#include "ylib/socket_private.h"

#include <netdb.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "quiet_log.h"

// The input is used twice: as a host name looked up with IPv4, IPv6 and both allowed, and, from 17
// bytes on, as raw address words for the difference and emptiness checks. Addresses from either
// route end in the same round trip through text. Setup has to run before the first lookup, because
// it swaps the resolver function that lookups go through. A failed check aborts, so the fuzzer
// keeps the input.
static void Check(bool condition)
{
    if (!condition)
        abort();
}

static int NumericGetAddrInfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res)
{
    // The hints are const, so the flag goes into a copy. With AI_NUMERICHOST getaddrinfo fails on
    // a name instead of querying for it. The hints are dereferenced, so they must not be null.
    struct addrinfo numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    return getaddrinfo(node, service, &numeric, res);
}

static void Setup()
{
    static bool installed = false;
    if (installed)
        return;
    // Starting from the current table keeps its other functions as they are; only the lookup is
    // replaced.
    qeSocket::PlatformFunctions functions = *qeSocket::GetPlatformFunctions();
    functions.m_GetAddrInfo = NumericGetAddrInfo;
    qeSocket::SetPlatformFunctions(&functions);
    installed = true;
}

static bool SameAddress(const qeSocket::Address& a, const qeSocket::Address& b)
{
    // All address words count, for IPv4 too, so unused words must match as well.
    return a.m_family == b.m_family && memcmp(a.m_address, b.m_address, sizeof(a.m_address)) == 0;
}

// The text of an address resolves to the same address in its own family.
static void CheckRoundTrip(const qeSocket::Address& address)
{
    char* text = qeSocket::AddressToIPString(address);
    Check(text != 0);
    Check(strlen(text) < 46);
    qeSocket::Address back;
    bool ipv4 = address.m_family == qeSocket::DOMAIN_IPV4;
    // Only the address's own family is allowed, so a text that reads as the other family fails
    // here.
    Check(qeSocket::GetHostByName(text, &back, ipv4, !ipv4) == qeSocket::RESULT_OK);
    Check(SameAddress(address, back));
    // The text is heap memory owned by the caller.
    free(text);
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
    Setup();

    // The bytes as a host text (up to the first NUL).
    std::string text((const char*)data, size);
    const char* name = text.c_str();
    bool reserved = qeSocket::IsReservedInvalidName(name);
    const bool families[3][2] = {{true, false}, {false, true}, {true, true}};
    for (const bool* allow : families)
    {
        qeSocket::Address address;
        // Filled with junk so that the failure check below passes only if the lookup itself clears
        // the address.
        memset(&address, 0xA5, sizeof(address));
        qeSocket::Result result = qeSocket::GetHostByName(name, &address, allow[0], allow[1]);
        if (result != qeSocket::RESULT_OK)
        {
            Check(address.m_family == qeSocket::DOMAIN_MISSING && qeSocket::IsAddressEmpty(address));
            Check(qeSocket::ResultToString(result)[0] != 'R');
            continue;
        }
        // A reserved name must not resolve under any choice of families.
        Check(!reserved);
        Check((address.m_family == qeSocket::DOMAIN_IPV4 && allow[0]) || (address.m_family == qeSocket::DOMAIN_IPV6 && allow[1]));
        // An IPv4 address may only occupy the last of the four words.
        if (address.m_family == qeSocket::DOMAIN_IPV4)
            Check((address.m_address[0] | address.m_address[1] | address.m_address[2]) == 0);
        CheckRoundTrip(address);
    }
    if (reserved)
    {
        qeSocket::Address address;
        Check(qeSocket::GetHostByName(name, &address, true, true) == qeSocket::RESULT_HOST_NOT_FOUND);
    }

    // The bytes as a binary address: a family byte, then 16 address bytes.
    if (size >= 17)
    {
        qeSocket::Address address;
        // The remainder is 0 to 3, so some inputs pick a family that is neither IPv4 nor IPv6 and
        // reach the last branch below.
        address.m_family = (qeSocket::Domain)(data[0] % 4);
        memcpy(address.m_address, data + 1, 16);
        qeSocket::Address other;
        other.m_family = qeSocket::DOMAIN_IPV6;
        // The last 16 bytes overlap the first address until size reaches 33: at 17 both start at
        // offset 1 and hold the same words, at 33 this one starts at 17.
        memcpy(other.m_address, data + (size - 16), 16);
        uint32_t difference = qeSocket::AddressDifference(address, other);
        // Sixteen bytes hold 128 bits, which bounds the difference, and the order of arguments
        // must not matter.
        Check(difference <= 128 && difference == qeSocket::AddressDifference(other, address));
        Check(qeSocket::AddressDifference(address, address) == 0);
        qeSocket::Address empty;
        qeSocket::InitAddress(&empty);
        Check(qeSocket::IsAddressEmpty(address) == (qeSocket::AddressDifference(address, empty) == 0));

        // Done only after the difference checks, which should see the raw words. IPv4 text cannot
        // carry the first three words, so leaving them set would make the round trip compare
        // unequal.
        if (address.m_family == qeSocket::DOMAIN_IPV4)
            address.m_address[0] = address.m_address[1] = address.m_address[2] = 0;
        if (address.m_family == qeSocket::DOMAIN_IPV4 || address.m_family == qeSocket::DOMAIN_IPV6)
            CheckRoundTrip(address);
        else
            Check(qeSocket::AddressToIPString(address) == 0);
    }
    return 0;
}
