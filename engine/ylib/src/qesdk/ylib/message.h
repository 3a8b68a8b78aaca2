#pragma once
// Message addresses, named message sockets and the per-socket message queues.
//
// A socket is a named queue. Any thread may post to it; its owner dispatches
// it at fixed points (once per frame, or from a worker blocked on it). Posting
// copies the message into 4096-byte pages that belong to the receiving socket,
// so a steady flow of messages allocates nothing once the pages exist.
//
// A socket handle is exactly the 64-bit hash of the socket's name: it can be
// computed and stored in addresses before the socket exists, and posting to it
// fails with RESULT_UNKNOWN_SOCKET until the socket is created.
//
// Messages posted while a socket is being dispatched (also by the callbacks of
// that dispatch, to the same socket) are delivered by the next dispatch.
#include <stdint.h>
#include <qesdk/ylib/hash.h>

namespace qeYDF
{
    struct MessageDescriptor;
}

// Bytes of message records per page. A record never spans two pages.
#define QE_MESSAGE_PAGE_SIZE 4096
// Bytes of the header in front of every payload.
#define QE_MESSAGE_HEADER_SIZE 128
// Largest payload a single post accepts (one record filling a whole page).
#define QE_MESSAGE_MAX_DATA_SIZE (QE_MESSAGE_PAGE_SIZE - QE_MESSAGE_HEADER_SIZE)

namespace qeMessage
{
    // The 64-bit hash of the socket's name; 0 means none.
    typedef uint64_t HSocket;

    // A message address: socket, game object path and component fragment, each a
    // 64-bit hash (0 = none). 32 bytes; `_reserved` is always 0.
    struct URL
    {
        HSocket  m_Socket;
        uint64_t _reserved;
        uint64_t m_Path;
        uint64_t m_Fragment;
    };

    // The parts of a text address "[socket:][path][#fragment]". Pointers into the
    // caller's text (nothing is copied or terminated); a null pointer with size 0
    // means the part is absent, a non-null pointer with size 0 that it is empty.
    struct StringURL
    {
        const char* m_Socket;
        uint32_t    m_SocketSize;
        const char* m_Path;
        uint32_t    m_PathSize;
        const char* m_Fragment;
        uint32_t    m_FragmentSize;
    };

    enum Result
    {
        RESULT_OK                        = 0,
        RESULT_SOCKET_ALREADY_EXISTS     = -1,  // a socket of that name is registered
        RESULT_UNKNOWN_SOCKET            = -2,  // no socket with that handle (or no receiver given)
        RESULT_NO_ROOM                   = -3,  // socket table full, torn down, payload too large or no page memory
        RESULT_BAD_SOCKET_NAME           = -4,  // null or empty name, or a name containing '#' or ':'
        RESULT_BAD_URL                   = -5,  // a text address breaks the splitting rules
        RESULT_VALID_NAME_UNKNOWN_SOCKET = -6,  // valid name, handle written, but no such socket registered
    };

    struct Message;

    // Runs once for every message after it was dispatched or discarded.
    typedef void (*MessageDestroyCallback)(Message* message);
    // Receives each dispatched message with the dispatcher's user context.
    typedef void (*DispatchCallback)(Message* message, void* user_ptr);

    // One queued message: a 128-byte header followed by the payload.
    struct Message
    {
        URL                             m_Sender;          // all zero when the poster gave none
        URL                             m_Receiver;        // as posted
        uint64_t                        m_Id;              // hash of the message name
        uint64_t                        m_UserData1;       // free for the poster
        uint64_t                        m_UserData2;       // free for the poster (0 from PostSingleUserData)
        const qeYDF::MessageDescriptor* m_Descriptor;      // data description of the payload, or null
        uint32_t                        m_DataSize;        // payload bytes
        Message*                        m_Next;            // next message in the queue
        MessageDestroyCallback          m_DestroyCallback; // null = none
        alignas(16) uint8_t             m_Data[0];         // the payload, 128 bytes after the record start
    };

    // Sockets
    Result      CreateSocket(const char* name, HSocket* out_socket); // registers a socket; OK, SOCKET_ALREADY_EXISTS, NO_ROOM or BAD_SOCKET_NAME
    Result      DestroySocket(HSocket socket);                       // unregisters; freed once no post or dispatch holds it; UNKNOWN_SOCKET when absent
    Result      GetSocket(const char* name, HSocket* out_socket);    // handle of a name: OK, BAD_SOCKET_NAME, or VALID_NAME_UNKNOWN_SOCKET (handle written)
    bool        SocketExists(HSocket socket);                        // false for 0 and for unregistered handles
    const char* GetSocketName(HSocket socket);                       // the registered name (valid until destroyed), or null
    HSocket     FindSocket(HSocket socket);                          // the handle when registered, else 0
    bool        IsSocketNameValid(const char* name);                 // non-null, non-empty, without '#' and ':'

    // Addresses
    Result  SplitURLString(const char* text, StringURL* out);        // splits "[socket:][path][#fragment]"; OK or BAD_URL (socket part over 63 characters, two '#', two ':', ':' after '#')
    void    ClearURL(URL* url);                                      // zeroes all four fields
    HSocket GetSocket(const URL* out_url);                           // the socket of an address
    void    SetSocket(URL* out_url, HSocket socket);                 // sets the socket of an address
    uint64_t GetPath(const URL* out_url);                            // the path hash of an address
    void    SetPath(URL* out_url, uint64_t path);                    // sets the path hash
    uint64_t GetFragment(const URL* out_url);                        // the fragment hash of an address
    void    SetFragment(URL* out_url, uint64_t fragment);            // sets the fragment hash

    // Posting (any thread)
    Result Post(const URL* sender, const URL* receiver, uint64_t message_id, uint64_t user_data1, uint64_t user_data2,
                const qeYDF::MessageDescriptor* descriptor, const void* message_data, uint32_t message_data_size,
                MessageDestroyCallback destroy_callback);            // copies the message into the receiver's queue; OK, UNKNOWN_SOCKET or NO_ROOM
    Result PostSingleUserData(const URL* sender, const URL* receiver, uint64_t message_id, uint64_t user_data,
                              const qeYDF::MessageDescriptor* descriptor, const void* message_data, uint32_t message_data_size,
                              MessageDestroyCallback destroy_callback); // Post with user data 2 = 0

    // Dispatching (one dispatcher per socket at a time)
    uint32_t Dispatch(HSocket socket, DispatchCallback callback, void* user_ptr);         // delivers the queued messages in posting order (a null callback discards them); 0 for an empty or unknown socket
    uint32_t DispatchBlocking(HSocket socket, DispatchCallback callback, void* user_ptr); // as Dispatch, but an empty queue first waits once for a post (or the socket's destruction)
    uint32_t Consume(HSocket socket);                                                    // discards the queued messages (destroy callbacks run); their number
    bool     HasPendingMessages(HSocket socket);                                          // a message is queued; false for 0 or unknown sockets

    // Diagnostics
    const char* ResultToString(Result result);                       // "RESULT_OK", ...; "RESULT_UNDEFINED" outside the table
    void        SetPageAllocationFailure(bool fail);                 // makes every new page request fail (exercises the NO_ROOM path of posts)

    // A hash of a message (its id, a part of an address) as error lines name
    // it: its recorded text, else its 16 hex digits (qeHashReverseOrHex64),
    // "" for none, so that the message can be told on either engine, also
    // where no text is kept. Made in the log call's arguments: m_Text lives
    // as long as the record.
    struct PostName
    {
        char        m_Hex[17];
        const char* m_Text;

        explicit PostName(uint64_t hash) : m_Text(hash ? qeHashReverseOrHex64(hash, m_Hex) : "") {}
        PostName(const PostName&) = delete;
        PostName& operator=(const PostName&) = delete;
    };

    // A socket in those lines: its registered name, else `hash`, the
    // socket's PostName (made in the log call's arguments).
    const char* SocketNameOf(HSocket socket, const PostName& hash);

    // Same as Consume, under the name some callers use.
    inline uint32_t ConsumeMessages(HSocket socket) { return Consume(socket); }
}

static_assert(sizeof(qeMessage::URL) == 32, "an address is 32 bytes");
static_assert(sizeof(qeMessage::Message) == QE_MESSAGE_HEADER_SIZE, "the message header is 128 bytes");
