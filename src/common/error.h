// The program-wide set of named errors and the Result type every fallible
// function returns. The name of an error is what the user sees after "error: ",
// so enumerator names are the exact user-facing names.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace vantrel {

#define VANTREL_ERRORS(X)                                                        \
  /* system */                                                                   \
  X(OutOfMemory) X(FileNotFound) X(Canceled) X(AccessDenied) X(PermissionDenied) \
  X(ReadFailed) X(WriteFailed) X(EndOfStream) X(StreamTooLong) X(NameTooLong)    \
  X(NotDir) X(IsDir) X(SymLinkLoop) X(ReadOnlyFileSystem) X(SystemResources)     \
  X(ProcessFdQuotaExceeded) X(SystemFdQuotaExceeded) X(AddressInUse)             \
  X(AddressFamilyUnsupported) X(ProtocolUnsupportedBySystem)                     \
  X(SocketModeUnsupported) X(ConnectionRefused) X(ConnectionResetByPeer)         \
  X(BrokenPipe) X(Timeout) X(Unexpected) X(FileTooBig) X(NotRegularFile)         \
  X(PeerNotTrusted) X(PathAlreadyExists) X(DirNotEmpty) X(NoSpaceLeft)           \
  X(DiskQuota) X(InputOutput) X(DeviceBusy) X(FileBusy) X(NoDevice)              \
  X(RenameAcrossMountPoints) X(LinkQuotaExceeded) X(InvalidArgument)             \
  X(OperationNotSupported) X(StaleFileHandle) X(SocketNotConnected)              \
  X(ConnectionAborted)                                                           \
  /* numbers and JSON */                                                         \
  X(InvalidCharacter) X(Overflow) X(SyntaxError) X(UnexpectedToken)              \
  X(UnexpectedEndOfInput) X(InvalidJson) X(DuplicateField) X(MissingField)       \
  X(TypeMismatch) X(NestingTooDeep) X(InvalidUtf8)                               \
  /* embedding */                                                                \
  X(ModelLoadFailed) X(EmbeddingDimMismatch) X(BadTokenizerJson)                 \
  X(UnsupportedTokenizer) X(BadHeader) X(BadShape) X(UnsupportedDtype)           \
  X(TruncatedFile) X(MissingEmbeddings) X(InvalidModelValue)                     \
  X(UnsupportedTq4Version)                                                       \
  /* index */                                                                    \
  X(DimensionMismatch) X(DuplicateId) X(InvalidId) X(ContextTooSmall)            \
  /* store */                                                                    \
  X(RecordNeedsKindAndBody) X(SupersedesUnknownId) X(SnapshotBadKind)            \
  X(RefNotFound) X(RefTargetMissing) X(IdSpaceExhausted) X(StateFileNotOwned)   \
  /* client */                                                                   \
  X(DaemonUnreachable) X(UnknownCommand) X(RecallNeedsQuery) X(DoneNeedsId)      \
  X(TouchNeedsId) X(PinNeedsId) X(ForgetNeedsId) X(RefsNeedsActionAndId)         \
  X(RefsMoveNeedsRefs) X(RefsDismissNeedsRef) X(UnknownRefsAction)               \
  X(RefNeedsPath) X(EmptySocketPath)                                             \
  /* mcp */                                                                      \
  X(InvalidRequest) X(InvalidParams) X(InvalidVersion)                           \
  /* harness */                                                                  \
  X(NoHomeDir) X(UnknownInstallOption) X(MissingStorePath)                       \
  X(McpConfigNeedsHarness) X(UnknownMcpConfigHarness) X(InvalidConfigFile)        \
  X(StateDirNotTrusted) X(LinkLeavesProject)

enum class Error : uint16_t {
#define VANTREL_ERROR_ENUM(name) name,
  VANTREL_ERRORS(VANTREL_ERROR_ENUM)
#undef VANTREL_ERROR_ENUM
};

/// The exact name printed after "error: ".
std::string_view errorName(Error e);

/// Maps an errno value onto the error set. Every errno that opening, reading,
/// writing, renaming or removing a file or socket can meet has its own name;
/// only those that mean a fault of the program itself (EBADF, EFAULT) and
/// unknown values become Unexpected.
Error errorFromErrno(int err);

/// A value or a named error. Exceptions never cross module boundaries; this does.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  Result(Error e) : v_(std::in_place_index<1>, e) {}
  template <class U,
            class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                     !std::is_same_v<std::decay_t<U>, T> &&
                                     !std::is_same_v<std::decay_t<U>, Error> &&
                                     !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  Error error() const { return std::get<1>(v_); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : failed_(true), err_(e) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  Error error() const { return err_; }

 private:
  bool failed_ = false;
  Error err_ = Error::Unexpected;
};

using Status = Result<void>;

}  // namespace vantrel

/// Returns the error of a failed Result from the enclosing function.
#define VT_TRY(expr)                          \
  do {                                        \
    auto&& vt_try_r_ = (expr);                \
    if (!vt_try_r_) return vt_try_r_.error(); \
  } while (0)

#define VT_CONCAT_INNER(a, b) a##b
#define VT_CONCAT(a, b) VT_CONCAT_INNER(a, b)
/// `VT_ASSIGN(auto x, f());` declares x from a successful Result or returns its error.
#define VT_ASSIGN(decl, expr) VT_ASSIGN_IMPL(VT_CONCAT(vt_assign_r_, __LINE__), decl, expr)
#define VT_ASSIGN_IMPL(tmp, decl, expr)   \
  auto tmp = (expr);                      \
  if (!tmp) return tmp.error();           \
  decl = std::move(tmp).value()
