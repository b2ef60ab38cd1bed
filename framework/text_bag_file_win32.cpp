// Bag files on Windows. A secret bag's file is created with its own protected DACL that grants
// the current user alone, so neither the folder's inheritable entries nor other users reach it;
// a mode check on loading has no Windows counterpart, so loading checks nothing.
#include <windows.h>

#include <string>
#include <vector>

#include "framework/text_bag.h"

namespace qvmail {

namespace {

std::string OsError(const std::string& what, const std::string& path, DWORD error) {
  std::string message = what + " " + path + ": ";
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  if (length > 0 && text != nullptr) {
    std::string system_text(text, length);
    while (!system_text.empty() && (system_text.back() == '\r' || system_text.back() == '\n' ||
                                    system_text.back() == ' ' || system_text.back() == '.')) {
      system_text.pop_back();
    }
    if (!system_text.empty()) message += system_text + " ";
  }
  if (text != nullptr) LocalFree(text);
  return message + "(error " + std::to_string(error) + ")";
}

// Closes a handle on every path out of a function.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (valid()) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }
  // Closes now, reporting the failure that the destructor would swallow.
  bool Close() {
    const BOOL ok = CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    return ok != FALSE;
  }

 private:
  HANDLE handle_;
};

// Security attributes for a new file that only the current user may open: that user as owner
// and a DACL with one entry granting that user full access, protected so that the folder's
// inheritable entries are not merged in. The descriptor points into this object's buffers.
class OwnerOnlySecurity {
 public:
  OwnerOnlySecurity() = default;
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

  // Returns ERROR_SUCCESS or the Windows error of the step that failed.
  DWORD Build() {
    HANDLE raw_token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token)) return GetLastError();
    Handle token(raw_token);
    DWORD size = 0;
    if (!GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      return GetLastError();
    }
    user_.resize(size);
    if (!GetTokenInformation(token.get(), TokenUser, user_.data(), size, &size)) {
      return GetLastError();
    }
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    // ACCESS_ALLOWED_ACE ends in the first DWORD of the SID.
    const DWORD acl_size =
        sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
    acl_.resize(acl_size);
    PACL acl = reinterpret_cast<PACL>(acl_.data());
    if (!InitializeAcl(acl, acl_size, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&descriptor_, sid, FALSE) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return GetLastError();
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    return ERROR_SUCCESS;
  }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  std::vector<unsigned char> user_;  // TOKEN_USER followed by its SID
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace

bool SaveBagFile(const std::string& path, const PropertyBag& bag, std::string* error) {
  auto fail = [&](const std::string& message) {
    if (error != nullptr) *error = message;
    return false;
  };
  const std::string text = SerializeBag(bag);
  OwnerOnlySecurity owner_only;
  SECURITY_ATTRIBUTES* security = nullptr;  // the folder's defaults, as for any new file
  if (BagHoldsSecret(bag)) {
    const DWORD os_error = owner_only.Build();
    if (os_error != ERROR_SUCCESS) {
      return fail(OsError("cannot build an owner-only descriptor for", path, os_error));
    }
    security = owner_only.attributes();
  }
  // The temporary file sits beside the target so that the move replaces it atomically; a
  // secret bag's file is owner-only from its creation on, and the move replaces an existing
  // file's descriptor along with its contents.
  std::string temp;
  HANDLE raw_file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && raw_file == INVALID_HANDLE_VALUE; ++attempt) {
    temp = path + ".tmp" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(attempt);
    raw_file = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, security, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw_file == INVALID_HANDLE_VALUE) {
      const DWORD os_error = GetLastError();
      if (os_error != ERROR_FILE_EXISTS && os_error != ERROR_ALREADY_EXISTS) {
        return fail(OsError("cannot create", temp, os_error));
      }
    }
  }
  if (raw_file == INVALID_HANDLE_VALUE)
    return fail(OsError("cannot create", temp, ERROR_FILE_EXISTS));
  Handle file(raw_file);
  auto fail_delete = [&](const std::string& what, DWORD os_error) {
    const std::string message = OsError(what, temp, os_error);
    if (file.valid()) file.Close();
    DeleteFileA(temp.c_str());
    return fail(message);
  };
  size_t written = 0;
  while (written < text.size()) {
    DWORD done = 0;
    if (!WriteFile(file.get(), text.data() + written, static_cast<DWORD>(text.size() - written),
                   &done, nullptr)) {
      return fail_delete("cannot write", GetLastError());
    }
    if (done == 0) return fail_delete("cannot write", ERROR_WRITE_FAULT);
    written += done;
  }
  if (!FlushFileBuffers(file.get())) return fail_delete("cannot flush", GetLastError());
  if (!file.Close()) return fail_delete("cannot close", GetLastError());
  if (!MoveFileExA(temp.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD os_error = GetLastError();
    DeleteFileA(temp.c_str());
    return fail(OsError("cannot replace", path, os_error));
  }
  return true;
}

bool LoadBagFile(const std::string& path, PropertyBag* bag, std::string* error) {
  auto fail = [&](const std::string& message) {
    if (error != nullptr) *error = message;
    return false;
  };
  Handle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD os_error = GetLastError();
    // Opening a directory as a file is refused as access denied; name the real reason.
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return fail(path + ": not a regular file");
    }
    return fail(OsError("cannot open", path, os_error));
  }
  if (GetFileType(file.get()) != FILE_TYPE_DISK) return fail(path + ": not a regular file");
  std::string text;
  char buffer[8192];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) {
      return fail(OsError("cannot read", path, GetLastError()));
    }
    if (n == 0) break;
    text.append(buffer, n);
  }
  PropertyBag parsed;
  std::string parse_error;
  if (!ParseBag(text, &parsed, &parse_error)) return fail(path + ": " + parse_error);
  *bag = std::move(parsed);
  return true;
}

}  // namespace qvmail
