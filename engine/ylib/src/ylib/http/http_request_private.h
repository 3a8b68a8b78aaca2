#pragma once
// The request object and the service entry points that the request interface
// and the service share.
#include <qesdk/ylib/http_request.h>
#include <qesdk/ylib/http_service.h>

namespace qeHttpRequest
{
    struct Request
    {
        char*                   m_URL;
        char*                   m_Method;
        char**                  m_Headers;
        uint32_t                m_HeaderCount;
        uint32_t                m_HeaderCapacity;
        uint8_t*                m_Body;
        uint32_t                m_BodySize;
        char*                   m_Path;
        char*                   m_Proxy;
        Callback                m_Callback;
        void*                   m_CallbackUserData;
        qeHttpService::HService m_Service;       // set by Submit
        qeHttpService::HService m_IdOwner;       // the service whose id table holds the request
        uint32_t                m_Id;
        uint64_t                m_Timeout;       // microseconds, 0 none
        uint32_t                m_IgnoreCache;
        uint32_t                m_ChunkedTransfer;
        uint32_t                m_ReportProgress;
        int32_t                 m_Cancelled;     // written under the service mutex, read by the worker
        uint32_t                m_RangeStart;
        uint32_t                m_RangeEnd;
        uint32_t                m_DocumentSize;
        uint32_t                m_Submitted;
    };

    struct Event
    {
        uint32_t    m_Type;
        int32_t     m_Result;
        int32_t     m_Status;
        const char* m_Header;
        uint32_t    m_HeaderSize;
        const void* m_Data;
        uint32_t    m_DataSize;
        const char* m_URL;
        const char* m_Path;
        uint32_t    m_RangeStart;
        uint32_t    m_RangeEnd;
        uint32_t    m_DocumentSize;
        uint32_t    m_BytesSent;
        uint32_t    m_BytesReceived;
        int32_t     m_BytesTotal;
    };

    void FreeRequest(HRequest request);   // frees every copy and the record, submitted or not
}

namespace qeHttpService
{
    // A valid id: the low 16 bits (slot + 1) are not 0 and a version sits above them.
    inline bool IsValidId(uint32_t id) { return (id & 0xFFFF) != 0 && id > 0xFFFF; }

    qeHttpClient::Result AllocateId(HService service, qeHttpRequest::HRequest request, uint32_t* out_id); // under the service mutex
    void                 ReleaseId(HService service, qeHttpRequest::HRequest request);                     // before the completed event
    qeHttpClient::Result CancelRequest(HService service, uint32_t id);
    qeHttpClient::Result PostRequestObject(HService service, qeHttpRequest::HRequest request);

    // Diagnostics for tests: the number of the worker running the calling
    // thread (-1 elsewhere), and how many HTTP clients the service has made.
    int32_t  GetCurrentWorkerIndex();
    uint32_t GetClientsCreated(HService service);
}
