// Opening a stream: its state on the server, its keep-alive, the shared write buffer and the stage
// chain; and opening a file of the stream.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <sstream>

#include "orvik/encoding.h"
#include "orvik/exception/throw.h"
#include "orvik/fmt.h"
#include "orvik/logger.h"
#include "orvik/profiling/interrupt_point.h"
#include "orvik/random.h"
#include "orvik/target_info.h"
#include "worker/dead_worker_memory.h"
#include "worker/stage_factory.h"
#include "worker/worker_session_impl.h"
#include "zelmdedup-agent/backup/crypto_key_wrap.h"
#include "zelmdedup-agent/grpc/backup_api.h"
#include "zelmdedup-agent/util/log_exception.h"
#include "zelmdedup-engine/parallel/exception_preserve.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupAgent::Worker {

namespace {

const std::string RandomCharacters = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Relative, and without a component that is empty or climbs out of the stream.
bool isSafeRelativePath(const std::string& path)
{
    // An empty path passes because a file without an earlier version sends an empty
    // last_file_path.
    if (path.empty()) {
        return true;
    }
    if (path.front() == '/') {
        return false;
    }
    std::stringstream components(path);
    std::string component;
    size_t count = 0;
    while (std::getline(components, component, '/')) {
        ++count;
        // Components are compared whole: "a/../b" and "a//b" are refused, while "a/..b" passes,
        // since "..b" is an ordinary name.
        if (component.empty() || component == "..") {
            return false;
        }
    }
    // getline yields no empty component after a final slash: "a/" gives only "a". The trailing
    // slash therefore needs its own test here.
    return path.back() != '/' && count > 0;
}

} // namespace

// The address tells apart the sessions of one process, the pid tells apart processes, and the
// random tail covers an address and pid that come up again. The caller creates the object with
// O_EXCL, so a name already in use makes the creation fail instead of sharing memory with another
// session.
std::string WorkerSession::GetSharedMemName(const std::string& rootPath, const WorkerSession* identifier)
{
    std::ostringstream address;
    address << static_cast<const void*>(identifier);
    return sessionMemoryPrefix(rootPath) + address.str() + "_" + std::to_string(::getpid()) + "_" +
           orvik::randomString(16, RandomCharacters);
}

// Must be called from inside a catch block: the bare throw below rethrows the exception being
// handled, and without one the program terminates. Returns the error in a form that can be handed
// to _doResponse.
std::exception_ptr WorkerSession::_commandError(bool logOnce)
{
    try {
        throw;
    } catch (const orvik::exception::Exception& e) {
        // With logOnce, an error is logged only while the session has logged none through here.
        // Later ones are still returned to the caller, so the client gets its answer either way.
        if (!logOnce || !_pImpl->hasPrintErr) {
            logException(e);
            _pImpl->hasPrintErr = true;
        }
        return std::current_exception();
    } catch (const std::exception& e) {
        ORVIK_LOG_ERROR("[WorkerSession] unknown err [%s]", e.what());
        return Parallel::ExceptionPreserve::unknownEptr(e);
    }
}

// Builds the stream in dependency order: key, stream state, keep-alive, then buffer and chain,
// which need the stream's id and speed writer. Any failure is turned into an exception pointer, so
// both outcomes reach the single _doResponse at the end.
void WorkerSession::_openStreamCb(Request& req, Response& resp)
{
    auto& request = static_cast<RequestCmd::OpenWorkerStream&>(req);
    auto& response = static_cast<ResponseCmd::OpenWorkerStream&>(resp);
    impl& d = *_pImpl;
    std::exception_ptr eptr;
    try {
        _beforeExecCommand(CMD_OPEN_WORKER_STREAM);
        ORVIK_LOG_INFO("[%s][%s][%s][%p] Worker = open stream", request.name.c_str(), name().c_str(),
                       request.rootPath.c_str(), static_cast<void*>(this));
        orvik::Util::InterruptPoint::setInterruptPoint("WorkerSession::BeforeOpenStream");
        const orvik::AuthInfo auth = orvik::AuthInfo::deserialize(request.authText);
        CryptoKeyWrapPtr keyWrap;
        if (!request.cryptoKey.empty()) {
            // The record is reused by the next request: the plain key must not stay in it.
            const size_t keySize = request.cryptoKey.size();
            try {
                keyWrap = std::make_unique<CryptoKeyWrap>();
                // A wrong size only leaves plainKey null here. The throw waits until the request's
                // key has been wiped, so the refusal path does not leave it behind.
                if (keySize == DedupEngine::Aes256CryptoKey::keySize()) {
                    keyWrap->plainKey = std::make_unique<DedupEngine::Aes256CryptoKey>(request.cryptoKey);
                }
            } catch (...) {
                // The wipe must come before clear(), which only sets the length to zero and leaves
                // the bytes in the buffer. This copy covers a throw while the wrapper is built;
                // the one below covers the normal path.
                OPENSSL_cleanse(request.cryptoKey.data(), keySize);
                request.cryptoKey.clear();
                throw;
            }
            OPENSSL_cleanse(request.cryptoKey.data(), keySize);
            request.cryptoKey.clear();
            if (!keyWrap->plainKey) {
                ORVIK_THROW(orvik::exception::InvalidArgument, "invalid crypto key size[%zu]", keySize);
            }
        }
        if (!d.pEngineState) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "bad parameter");
        }
        // Resetting first destroys an old state before the new one is constructed. Assignment
        // alone would build the new one while the old one still lived.
        d.pStream.reset();
        d.pStream = std::make_unique<StreamState>(*d.pEngineState, auth, std::move(keyWrap));
        d.publishStreamID();
        const bool isCopy = d.pEngineState->getBackupFileMode() == BackupFileMode::Copy;
        d.pKeepAlive.reset();
        // A copy stream gets no suspend notifier; the other modes pass the session's own.
        d.pKeepAlive = std::make_unique<SuspendResume::KeepAlive>(*d.pStream, isCopy ? nullptr : d.pSuspendNotifier);
        response.streamId = d.getStreamID();
        std::tie(response.shmName, response.shmSize, response.shmSlotLen) =
            _prepareWriteStream(request, auth.getAuthType());
        response.repoStreamPath = d.pStream->getRepoRoot().str();
        if (const auto& configId = d.pStream->getConnectionConfigId()) {
            response.connectionConfigId = *configId;
        } else {
            response.connectionConfigId = boost::none;
        }
        orvik::Util::InterruptPoint::setInterruptPoint("WorkerSession::AfterOpenStream");
        // Set as the last step, so a failure anywhere above leaves the state as it was and the
        // stream does not admit writes.
        d.st.state = WRITING;
    } catch (...) {
        eptr = _commandError(true);
    }
    _doResponse(CMD_OPEN_WORKER_STREAM, eptr, response);
}

// Creates the shared buffer, then the job chain with one stage per module. Returns name, total
// size and slot length in the order the caller's std::tie expects: 4194304 bytes in two slots of
// 2097152.
std::tuple<std::string, size_t, size_t> WorkerSession::_prepareWriteStream(const RequestCmd::OpenWorkerStream& req,
                                                                           orvik::AuthInfo::AuthType authType)
{
    impl& d = *_pImpl;
    if (req.name.empty()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "bad parameter: [%zd]", static_cast<ssize_t>(0));
    }
    if (req.rootPath.empty()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "bad parameter: [%zd]", static_cast<ssize_t>(0));
    }
    const std::string shmName = GetSharedMemName(req.rootPath, this);
    d.st.pShmWriteData.reset();
    d.st.pShmWriteData = std::make_unique<orvik::ScopedSharedMem>(shmName, O_RDWR | O_CREAT | O_EXCL | O_TRUNC, 0600,
                                                                  ShmSize, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
    const std::string repoRoot = d.repoConst().getRootPath().str();
    // The two paths are compared as text, so a different spelling of the same directory is
    // refused.
    if (req.rootPath != repoRoot) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "req share path[%s] should match [%s]", req.rootPath.c_str(),
                    repoRoot.c_str());
    }
    // Each notifier is bound to the stream's own loop, because the callbacks touch session state
    // that belongs to that loop's thread. They capture a bare this, so the session must outlive
    // their last call.
    Parallel::JobChain::Hook hook;
    boost::asio::io_context* io = d.pStreamIO.get();
    hook.notifyQueueAvail->init(io, [this] { continueRecvCmdCB(); });
    hook.notifyNoJob->init(io, [this] { _noJobCb(); });
    hook.notifyDetach->initIntParam(io, [this](int stageId) { _detachDoneCb(stageId); });
    hook.notifyErr->initExcept(io, [this](std::exception_ptr eptr) { _errCb(std::move(eptr)); });
    d.pChain = std::make_shared<Parallel::JobChain>(d.getStreamID(), hook, d.pStream->getSpeedWriter());
    // Set before the first stage is attached, so it is already true if the loop below throws
    // partway.
    d.st.isAttachTpool = true;
    ORVIK_LOG_DEBUG("prepare module: stream_name[%s]", req.name.c_str());
    d.moduleProperties =
        getModulesProperties(d.pEngineState->getStreamOperationMode(), d.pEngineState->agentRepoInfo(), authType);
    // The order of the properties is the order of the stages in the chain. Each module takes the
    // first pool of its type, and a module without one fails the whole opening.
    for (const ModuleProperties& properties : d.moduleProperties) {
        std::shared_ptr<Parallel::ThreadPool> pool;
        for (const std::shared_ptr<Parallel::ThreadPool>& candidate : d.tpools) {
            if (candidate->moduleType() == properties.type) {
                pool = candidate;
                break;
            }
        }
        if (!pool) {
            ORVIK_THROW(orvik::exception::DedupEngine::InvalidStream, "cannot find thread pool for module[%s]",
                        strModuleType(properties.type).c_str());
        }
        // A multi-thread module configured with a single thread counts as serial and gets the
        // shorter queue.
        const bool parallel = properties.threadMode == Parallel::MODE_MULTI_THREAD && properties.threadNum > 1;
        // attachStage is still empty for the first module, which marks it as the intake stage. The
        // insert must therefore stay after this call.
        const int stageId = d.pChain->then(makeStage(properties.type, *d.pStream), pool,
                                           stageQueueLength(d.st.attachStage.empty(), parallel));
        d.st.attachStage.insert(stageId);
    }
    return {shmName, ShmSize, ShmSlotLen};
}

size_t stageQueueLength(bool intake, bool parallel)
{
    // The intake queue takes 33554432 / 4194304 = 8 jobs. A later stage takes 2 + 1 = 3 when
    // parallel and 1 + 1 = 2 when serial.
    return intake ? IntakeQueueBytes / DataJobBytes : (parallel ? 2 : 1) + 1;
}

// Opens one file of the stream. The checks and the server call come before the session's fields
// change, so a refused path or a failed openForWrite leaves no current file behind.
void WorkerSession::_openCb(Request& req, Response& resp)
{
    const auto& request = static_cast<const RequestCmd::Open&>(req);
    auto& response = static_cast<ResponseCmd::Open&>(resp);
    impl& d = *_pImpl;
    std::exception_ptr eptr;
    try {
        orvik::Util::InterruptPoint::setInterruptPoint("WorkerSession::BeforeOpenFile");
        _beforeExecCommand(CMD_OPEN);
        if (!isSafeRelativePath(request.file_path) || !isSafeRelativePath(request.last_file_path)) {
            ORVIK_THROW(orvik::exception::InvalidArgument,
                        "[%s]invalid path: can not be absolute path [%s], last refer path [%s]",
                        d.pChain ? d.pChain->getName().c_str() : "", request.file_path.c_str(),
                        request.last_file_path.c_str());
        }
        const orvik::Path filePath(request.file_path);
        const orvik::Path refPath(request.last_file_path);
        orvik::TargetInfo target;
        target.targetType = request.target_type;
        target.targetId = request.target_id;
        const std::optional<std::string> chainId =
            request.chain_id.empty() ? std::nullopt : std::optional<std::string>(request.chain_id);
        StreamState& stream = d.getStreamState();
        const orvik::DedupResourceContext context = stream.getDedupResourceContext();
        const orvik::AuthInfo auth = d.getAuth();
        // One file at a time: the previous one must be gone and its offset back at zero, or the
        // new file would start with the old one's position.
        if (d.st.curOpenFile || d.st.curOffset != 0) {
            ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "open new file with remaining file");
        }
        Grpc::BackupApi api(auth, nullptr);
        api.setServerRepositoryId(context.getServerRepositoryId());
        const auto opened = api.openForWrite(filePath, refPath, request.extra_flag, target, chainId);
        // Without an earlier path the lookup is skipped and the file is treated as having no data
        // to refer to.
        const bool hasLastVersionData = !request.last_file_path.empty() && stream.isLastVersionDedupDataExist(opened);
        d.st.curOpenFile = std::make_shared<OpenedFile>(filePath, refPath, opened.file_id(),
                                                        DedupEngine::FileExtraFlag(request.extra_flag),
                                                        request.defragments, hasLastVersionData);
        stream.addOpenedFile(opened.file_id());
        if (request.progress.empty()) {
            stream.progress().add(filePath);
        } else {
            ORVIK_LOG_INFO("Manually set stream progress when open file [%s]", filePath.c_str());
            // Progress sent by the client replaces the stream's whole progress, not just this
            // file's entry. It is parsed into a local first, so malformed input throws before the
            // stream's own copy is overwritten, and the opened file is added if the client's list
            // lacks it.
            Backup::StreamProgress progress(orvik::fmt::to_json(request.progress));
            if (!progress.containFile(filePath)) {
                progress.add(filePath);
            }
            stream.progress() = progress;
        }
        // Opening alone marks the session dirty, even if no byte is ever written to the file.
        d.st.isDirty = true;
        response.fileId = opened.file_id();
        ORVIK_LOG_INFO("[%s] [CMD] Open: file path[%s], last version path[%s]", name().c_str(),
                       request.file_path.c_str(), request.last_file_path.c_str());
    } catch (...) {
        eptr = _commandError(true);
    }
    _doResponse(CMD_OPEN, eptr, response);
}

} // namespace DedupAgent::Worker
