// The "msg" module.
//
// Both functions raise Lua errors only from frames that hold no C++ object
// with a destructor; the payload is a plain stack buffer.
#include <qesdk/script/script_msg.h>

#include <string.h>

#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/message.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/script/script_instance.h>
#include <qesdk/script/script_table.h>
#include <qesdk/script/script_url.h>
#include <qesdk/script/script_ydf.h>
#include "ylib/dstrings.h"

namespace qeScript
{
    // Gives scripts msg.url and msg.post, and gives the engine RefMessageTable, which turns a
    // message back into a Lua table. Addresses are built from up to three parts, with the caller's
    // own address filling gaps. On the way out, a message id that has a descriptor selects the YDF
    // encoding, and other ids use the plain table encoding. On the way in, the descriptor stored
    // in the message selects the matching decoder, which runs inside a protected call.
    static const char MSG_MODULE_NAME[] = "msg";
    static const char URL_FUNCTION_NAME[] = "url";
    static const uint32_t URL_TEXT_SIZE = 512;

    // The caller's own address, all zeros when no script is current.
    static void GetDefaultURL(lua_State* L, qeMessage::URL* out_url)
    {
        if (!GetURL(L, out_url))
            qeMessage::ClearURL(out_url);
    }

    // An address in an error, as UrlToString writes it but for the hashes
    // of no recorded text, in hex (qeHashReverseOrHex64): the release
    // engine keeps none, and the error still tells which collection and
    // object it was.
    static const char* AddressText(const qeMessage::URL* url, char* buffer, uint32_t size)
    {
        // Sixteen hex digits of a 64-bit hash plus the terminating zero. The buffer can serve all
        // three parts because each text is copied out before the next hash is written.
        char hex[17];
        const char* socket_name = qeMessage::GetSocketName(url->m_Socket);
        qeStrCopy(buffer, socket_name ? socket_name : qeHashReverseOrHex64(url->m_Socket, hex), size);
        qeStrAppend(buffer, ":", size);
        // Zero means the part is absent, so an address with only socket "main" and fragment
        // "script" reads "main:#script".
        if (url->m_Path != 0)
            qeStrAppend(buffer, qeHashReverseOrHex64(url->m_Path, hex), size);
        if (url->m_Fragment != 0)
        {
            qeStrAppend(buffer, "#", size);
            qeStrAppend(buffer, qeHashReverseOrHex64(url->m_Fragment, hex), size);
        }
        return buffer;
    }

    // Numbers count as text because lua_tostring converts them, so 12 is hashed as "12". A missing
    // argument is LUA_TNONE and gives false.
    static bool IsText(lua_State* L, int index)
    {
        int type = lua_type(L, index);
        return type == LUA_TSTRING || type == LUA_TNUMBER;
    }

    // msg.url(), msg.url(address), msg.url(socket, path, fragment)
    static int Msg_url(lua_State* L)
    {
        int top = lua_gettop(L);
        qeMessage::URL url;
        if (top == 0)
        {
            GetDefaultURL(L, &url);
            PushURL(L, url);
            return 1;
        }
        // The count includes explicit nils, so msg.url(nil) comes here and not to the case without
        // arguments.
        if (top == 1)
        {
            ResolveURL(L, 1, &url, 0);
            PushURL(L, url);
            return 1;
        }
        if (top != 3)
        {
            return RaiseError(L, "Only %s.%s(), %s.%s(\"[socket:][path][#fragment]\") or %s.%s(socket, path, fragment) is supported.",
                              MSG_MODULE_NAME, URL_FUNCTION_NAME, MSG_MODULE_NAME, URL_FUNCTION_NAME, MSG_MODULE_NAME, URL_FUNCTION_NAME);
        }

        qeMessage::URL default_url;
        GetDefaultURL(L, &default_url);
        qeMessage::ClearURL(&url);
        // A nil part is taken from the caller only while every part to its left is nil too. So
        // (nil, nil, "a") keeps the caller's socket and path, while (nil, "b", nil) keeps the
        // socket but gets fragment 0.
        bool has_socket = !lua_isnil(L, 1);
        bool has_path = !lua_isnil(L, 2);
        bool has_fragment = !lua_isnil(L, 3);

        // Socket
        if (!has_socket)
        {
            url.m_Socket = default_url.m_Socket;
        }
        else if (IsHash(L, 1))
        {
            url.m_Socket = *ToHash(L, 1);
        }
        else
        {
            const char* name = luaL_checkstring(L, 1);
            qeMessage::HSocket socket = 0;
            qeMessage::Result result = qeMessage::GetSocket(name, &socket);
            if (result == qeMessage::RESULT_BAD_SOCKET_NAME)
                return RaiseError(L, "The socket '%s' name is invalid.", name);
            // A valid name without a socket behind it is accepted here, so building an address
            // does not require its socket to exist; Msg_post reports an unknown socket when it
            // sends.
            if (result != qeMessage::RESULT_OK && result != qeMessage::RESULT_VALID_NAME_UNKNOWN_SOCKET)
                return RaiseError(L, "Error when getting socket '%s': %d.", name, (int)result);
            url.m_Socket = socket;
        }

        // Path
        if (!has_path)
        {
            // The caller's path is never combined with an explicitly given socket: a fragment is
            // then an error, and without one the address names the socket alone.
            if (!has_socket)
                url.m_Path = default_url.m_Path;
            else if (has_fragment)
                return RaiseError(L, "Can't resolve id with specified socket and fragment.");
            else
                url.m_Path = 0;
        }
        else if (IsText(L, 2))
        {
            size_t length;
            const char* path = lua_tolstring(L, 2, &length);
            // With an explicit socket the text is hashed exactly as written, without being
            // resolved against the caller.
            if (!has_socket)
                ResolvePath(L, path, (uint32_t)length, &url.m_Path);   // "" is the caller's own path
            else
                url.m_Path = qeHashString64(path);
        }
        else
        {
            url.m_Path = CheckHash(L, 2);
        }

        // Fragment
        if (!has_fragment)
            url.m_Fragment = (!has_socket && !has_path) ? default_url.m_Fragment : 0;
        else if (IsText(L, 3))
            url.m_Fragment = qeHashString64(lua_tostring(L, 3));
        else
            url.m_Fragment = CheckHash(L, 3);

        PushURL(L, url);
        return 1;
    }

    // msg.post(receiver, message_id, [message])
    static int Msg_post(lua_State* L)
    {
        int top = lua_gettop(L);
        if (top >= 1 && lua_isnil(L, 1))
            return RaiseError(L, "The receiver shouldn't be `nil`");

        qeMessage::URL receiver;
        qeMessage::URL sender;
        ResolveURL(L, 1, &receiver, &sender);

        // Text is hashed here, so an id may be given as a string or as a ready hash.
        qeHash64 message_id = IsText(L, 2) ? qeHashString64(lua_tostring(L, 2)) : CheckHash(L, 2);
        const qeYDF::MessageDescriptor* descriptor = qeYDF::GetDescriptorFromHash(message_id);

        alignas(16) char data[MAX_MESSAGE_DATA_SIZE];
        uint32_t data_size = 0;
        if (descriptor)
        {
            // Checked before encoding; a size equal to the limit still passes.
            if (descriptor->m_Size > MAX_MESSAGE_DATA_SIZE)
                return RaiseError(L, "The message is too large to be sent (%d bytes, max is %d).", (int)descriptor->m_Size, (int)MAX_MESSAGE_DATA_SIZE);
            int table = 3;
            if (top >= 3)
            {
                luaL_checktype(L, 3, LUA_TTABLE);
            }
            else
            {
                // The encoder needs a table even when the script gave no message. With two
                // arguments the new table lands at index 3. An explicit nil does not come here: it
                // counts as a third argument and fails the type check above.
                lua_newtable(L);
                table = lua_gettop(L);
            }
            data_size = CheckYDF(L, descriptor, data, sizeof(data), table);
        }
        else if (top >= 3 && !lua_isnil(L, 3))
        {
            // Without a descriptor, nil or no message leaves data_size at 0, which
            // RefMessageTableProtected turns into an empty table.
            data_size = CheckTable(L, data, sizeof(data), 3);
        }

        qeMessage::Result result = qeMessage::Post(&sender, &receiver, message_id, 0, 0, descriptor, data, data_size, 0);
        if (result == qeMessage::RESULT_UNKNOWN_SOCKET)
        {
            char sender_text[URL_TEXT_SIZE];
            char receiver_text[URL_TEXT_SIZE];
            // Two hex buffers are needed because both texts must stay valid until RaiseError has
            // formatted them.
            char socket_hex[17];
            char id_hex[17];
            return RaiseError(L, "Could not find socket '%s' when sending message '%s' from '%s' to '%s'.",
                              qeHashReverseOrHex64(receiver.m_Socket, socket_hex), qeHashReverseOrHex64(message_id, id_hex),
                              AddressText(&sender, sender_text, sizeof(sender_text)),
                              AddressText(&receiver, receiver_text, sizeof(receiver_text)));
        }
        if (result != qeMessage::RESULT_OK)
        {
            const char* socket_name = qeMessage::GetSocketName(receiver.m_Socket);
            return RaiseError(L, "Could not send message to %s.", socket_name ? socket_name : qeHashReverseSafe64(receiver.m_Socket));
        }
        return 0;
    }

    // Carries the message in and the reference out, since lua_cpcall passes a single pointer and
    // discards the function's results.
    struct MessageTableContext
    {
        const qeMessage::Message* m_Message;
        int                       m_Reference;
    };

    // The table builders raise Lua errors on a corrupt payload.
    static int RefMessageTableProtected(lua_State* L)
    {
        MessageTableContext* context = (MessageTableContext*) lua_touserdata(L, 1);
        const qeMessage::Message* message = context->m_Message;
        if (message->m_Descriptor)
            PushYDFPayload(L, message->m_Descriptor, (const char*) message->m_Data, message->m_DataSize);
        else if (message->m_DataSize > 0)
            PushTable(L, (const char*) message->m_Data, message->m_DataSize);
        else
            lua_createtable(L, 0, 0);
        // luaL_ref pops the table and keeps it alive in the registry. It can raise on lack of
        // memory, so it too belongs inside the protected call.
        context->m_Reference = luaL_ref(L, LUA_REGISTRYINDEX);
        return 0;
    }

    // On success the stack is unchanged and the caller must release the reference with luaL_unref.
    // On failure the reference is LUA_NOREF and the error value stays on the stack for the caller
    // to pop.
    int RefMessageTable(lua_State* L, const qeMessage::Message* message, int* out_reference)
    {
        MessageTableContext context = {message, LUA_NOREF};
        int status = lua_cpcall(L, RefMessageTableProtected, &context);
        *out_reference = status == 0 ? context.m_Reference : LUA_NOREF;
        return status;
    }

    void InitializeMsgModule(lua_State* L)
    {
        static const luaL_Reg functions[] = {
            {"url",  Msg_url},
            {"post", Msg_post},
            {0, 0}};
        QE_LUA_STACK_CHECK(L, 0);
        // luaL_register leaves the module table on the stack; the pop below restores the balance
        // that the stack check expects.
        luaL_register(L, MSG_MODULE_NAME, functions);
        lua_pop(L, 1);
    }
}
