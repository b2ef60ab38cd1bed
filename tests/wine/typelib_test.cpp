// The registered type library QVMAILLib, read back inside Wine through ITypeLib/ITypeInfo,
// agrees with the dispatch and event tables member by member: library and type attributes,
// names, DISPIDs, kinds, types, hidden flags, help strings and help contexts.
#include <gtest/gtest.h>
#include <ole2.h>
#include <oleauto.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pop/pop_ctrl.h"
#include "shell/dispatch.h"
#include "smtp/smtp_ctrl.h"

namespace qvmail {
namespace {

// Loads the type library through its registry entry and compares it with the tables the controls
// are built on. The TypeLibrary fixture owns the library and the type infos handed out by Info;
// its Expect helpers check one dispinterface, event interface or coclass each, sharing ExpectType
// for attributes and ExpectDocs for names and help. The main test walks the library by index,
// three types per class, so the order of types and members is checked along with their content.
// The module must be registered beforehand, or SetUp fails.
std::string Narrow(BSTR b) {
  if (b == nullptr) return std::string();
  // The BSTR's own length is passed, so n counts no terminator and the string gets exactly n
  // bytes. An empty BSTR gives 0 and an empty string.
  const int n = WideCharToMultiByte(CP_ACP, 0, b, static_cast<int>(SysStringLen(b)), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, b, static_cast<int>(SysStringLen(b)), &out[0], n, nullptr,
                      nullptr);
  return out;
}

// Adds the braces that CLSIDFromString needs and the tables leave out. A malformed GUID is
// recorded as a non-fatal failure that shows the text.
GUID Guid(const char* text) {
  std::wstring w = L"{";
  for (const char* p = text; *p; ++p) w += static_cast<wchar_t>(*p);
  w += L"}";
  GUID g = GUID_NULL;
  EXPECT_EQ(CLSIDFromString(&w[0], &g), S_OK) << text;
  return g;
}

// Maps a table type to the VARTYPE expected in the library. kEmpty marks a method that returns
// nothing and leaves the switch for VT_VOID.
VARTYPE VtOf(VarType t) {
  switch (t) {
    case VarType::kShort:
      return VT_I2;
    case VarType::kLong:
      return VT_I4;
    case VarType::kString:
      return VT_BSTR;
    case VarType::kObject:
      return VT_DISPATCH;
    case VarType::kBool:
      return VT_BOOL;
    case VarType::kEmpty:
      break;
  }
  return VT_VOID;
}

struct Docs {
  std::string name, help_string, help_file;
  DWORD help_context = 0;
  // True only for a non-empty help string, so a null string and an empty one both count as absent.
  bool has_help_string = false;
};

// Serves ITypeLib and ITypeInfo alike, since both offer GetDocumentation with compatible
// arguments; MEMBERID_NIL asks for the library or type itself. The caller owns the returned BSTRs,
// so they are copied and then freed. After a failed call they are still null, which gives empty
// strings.
template <class Source>
Docs Documentation(Source* source, MEMBERID id) {
  BSTR name = nullptr, doc = nullptr, file = nullptr;
  Docs d;
  EXPECT_EQ(source->GetDocumentation(id, &name, &doc, &d.help_context, &file), S_OK);
  d.name = Narrow(name);
  d.has_help_string = doc != nullptr && SysStringLen(doc) > 0;
  d.help_string = Narrow(doc);
  d.help_file = Narrow(file);
  SysFreeString(name);
  SysFreeString(doc);
  SysFreeString(file);
  return d;
}

// A null help_string in the tables means that the library must have none, which is a different
// check from comparing text.
void ExpectDocs(const Docs& d, const char* name, const char* help_string, int32_t help_context) {
  EXPECT_EQ(d.name, name);
  if (help_string == nullptr) {
    EXPECT_FALSE(d.has_help_string) << name << ": " << d.help_string;
  } else {
    EXPECT_EQ(d.help_string, help_string) << name;
  }
  EXPECT_EQ(d.help_context, static_cast<DWORD>(help_context)) << name;
}

class TypeLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    // Looks the library up in the registry by GUID, version and locale, so an unregistered module
    // fails here, before any test body runs.
    ASSERT_EQ(LoadRegTypeLib(Guid(kQVMAILLib.guid), kQVMAILLib.major_version,
                             kQVMAILLib.minor_version, kQVMAILLib.lcid, &lib_),
              S_OK)
        << "is QVMAIL.OCX registered?";
  }
  void TearDown() override {
    if (lib_ != nullptr) lib_->Release();
    CoUninitialize();
  }

  // The fixture keeps the reference, so callers must not release the pointer. It is null when the
  // lookup failed, which is only a non-fatal failure, so callers check it before use.
  ITypeInfo* Info(UINT index) {
    ITypeInfo* info = nullptr;
    EXPECT_EQ(lib_->GetTypeInfo(index, &info), S_OK);
    infos_.emplace_back(info);
    return info;
  }

  // The checks common to all three kinds of type. The ASSERT leaves only this helper, so the
  // calling helper carries on after a failure here.
  void ExpectType(ITypeInfo* info, TYPEKIND kind, const char* name, const char* guid,
                  uint32_t flags, const char* help_string, int32_t help_context) {
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->typekind, kind) << name;
    EXPECT_EQ(attr->guid, Guid(guid)) << name;
    if (kind == TKIND_COCLASS) {
      // The writer marks a class dispatchable when its default interface is.
      EXPECT_EQ(attr->wTypeFlags & ~TYPEFLAG_FDISPATCHABLE, flags) << name;
    } else {
      EXPECT_EQ(attr->wTypeFlags, flags) << name;
    }
    info->ReleaseTypeAttr(attr);
    ExpectDocs(Documentation(info, MEMBERID_NIL), name, help_string, help_context);
  }

  // The type-library writer lists IDispatch's seven functions (restricted, DISPIDs from
  // 0x60000000) first in every dispinterface; returns the index of the first own function.
  static UINT SkipInherited(ITypeInfo* info, UINT funcs) {
    UINT i = 0;
    for (; i < funcs; ++i) {
      FUNCDESC* fd = nullptr;
      if (FAILED(info->GetFuncDesc(i, &fd))) break;
      // Both conditions are needed. A negative DISPID has these two bits set as well:
      // DISPID_ABOUTBOX, -552, is 0xFFFFFDD8. Only the restricted flag keeps such a member from
      // being taken for an inherited one.
      const bool inherited =
          (fd->wFuncFlags & FUNCFLAG_FRESTRICTED) != 0 && (fd->memid & 0x60000000) == 0x60000000;
      info->ReleaseFuncDesc(fd);
      if (!inherited) break;
    }
    // Either the whole IDispatch block is listed or none of it. Any other count means that the
    // wrong functions were skipped.
    EXPECT_TRUE(i == 0 || i == 7) << i << " inherited functions";
    return i;
  }

  template <class C>
  void ExpectDispatchInterface(ITypeInfo* info, const ControlTables<C>& tables) {
    const InterfaceDesc& d = *tables.class_desc->dispatch;
    ExpectType(info, TKIND_DISPATCH, d.name, d.guid, d.type_flags, d.help_string, d.help_context);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    const UINT vars = attr->cVars, funcs = attr->cFuncs;
    info->ReleaseTypeAttr(attr);
    UINT var = 0, func = 0;
    for (size_t i = 0; i < tables.dispatch_count; ++i) {
      const DispatchEntry<C>& e = tables.dispatch[i];
      SCOPED_TRACE(e.name);
      if (e.kind == MemberKind::kMethod) {
        // Runs at the first method only: func is at least 1 afterwards, even when there was
        // nothing to skip.
        if (func == 0) func = SkipInherited(info, funcs);
        ASSERT_LT(func, funcs);
        FUNCDESC* fd = nullptr;
        ASSERT_EQ(info->GetFuncDesc(func++, &fd), S_OK);
        EXPECT_EQ(fd->memid, e.dispid);
        EXPECT_EQ(fd->funckind, FUNC_DISPATCH);
        EXPECT_EQ(fd->invkind, INVOKE_FUNC);
        // Methods in the dispatch tables take no parameters.
        EXPECT_EQ(fd->cParams, 0);
        EXPECT_EQ(fd->elemdescFunc.tdesc.vt, VtOf(e.type));
        EXPECT_EQ((fd->wFuncFlags & FUNCFLAG_FHIDDEN) != 0, e.hidden);
        // The ID is copied out because the FUNCDESC is gone after ReleaseFuncDesc, and the
        // documentation is fetched later.
        const MEMBERID id = fd->memid;
        info->ReleaseFuncDesc(fd);
        ExpectDocs(Documentation(info, id), e.name, e.help_string, e.help_context);
      } else {
        ASSERT_LT(var, vars);
        VARDESC* vd = nullptr;
        ASSERT_EQ(info->GetVarDesc(var++, &vd), S_OK);
        EXPECT_EQ(vd->memid, e.dispid);
        EXPECT_EQ(vd->varkind, VAR_DISPATCH);
        EXPECT_EQ(vd->elemdescVar.tdesc.vt, VtOf(e.type));
        EXPECT_EQ((vd->wVarFlags & VARFLAG_FHIDDEN) != 0, e.hidden);
        EXPECT_EQ(vd->wVarFlags & VARFLAG_FREADONLY, 0);  // every property is writable
        const MEMBERID id = vd->memid;
        info->ReleaseVarDesc(vd);
        ExpectDocs(Documentation(info, id), e.name, e.help_string, e.help_context);
      }
    }
    // Both cursors must have reached the end, or the library holds members that the tables do not.
    EXPECT_EQ(var, vars);
    EXPECT_EQ(func, funcs);
    // Properties come before methods in the table, then AboutBox, then FastReply, numbered
    // past AboutBox's position so that every other member keeps its number, then the members
    // added since, each at the number given to it, in ascending order.
    size_t about = 0;
    while (about < tables.dispatch_count && tables.dispatch[about].dispid != kDispIdAboutBox) {
      ++about;
    }
    // Also covers a table without AboutBox: about then equals the count and the test stops before
    // indexing past the end.
    ASSERT_LT(about + 1, tables.dispatch_count);
    EXPECT_STREQ(tables.dispatch[about + 1].name, "FastReply");
    // DISPIDs count from 1 and about from 0. With AboutBox at index 20, FastReply sits at index 21
    // and must have DISPID 22, its one-based position.
    EXPECT_EQ(tables.dispatch[about + 1].dispid, static_cast<int32_t>(about + 2));
    // Starts at the entry after FastReply and compares it with FastReply first. The comparison is
    // strict, so a repeated number fails too.
    for (size_t i = about + 2; i < tables.dispatch_count; ++i) {
      EXPECT_GT(tables.dispatch[i].dispid, tables.dispatch[i - 1].dispid)
          << tables.dispatch[i].name;
    }
  }

  void ExpectEventInterface(ITypeInfo* info, const ClassDesc& cls, const EventEntry* events,
                            size_t count) {
    const InterfaceDesc& d = *cls.events;
    ExpectType(info, TKIND_DISPATCH, d.name, d.guid, d.type_flags, d.help_string, d.help_context);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    const UINT funcs = attr->cFuncs;
    EXPECT_EQ(attr->cVars, 0);
    info->ReleaseTypeAttr(attr);
    // Event functions follow the inherited ones, so event i is function first + i. With seven
    // inherited functions, event 0 is function 7.
    const UINT first = SkipInherited(info, funcs);
    EXPECT_EQ(funcs - first, count);
    for (size_t i = 0; i < count; ++i) {
      const EventEntry& e = events[i];
      SCOPED_TRACE(e.name);
      FUNCDESC* fd = nullptr;
      ASSERT_EQ(info->GetFuncDesc(first + static_cast<UINT>(i), &fd), S_OK);
      EXPECT_EQ(fd->memid, e.dispid);
      EXPECT_EQ(fd->elemdescFunc.tdesc.vt, VT_VOID);
      // Fatal, because the parameter array is read below on the strength of this count.
      ASSERT_EQ(fd->cParams, e.param_count);
      if (e.param_count == 1) {
        EXPECT_EQ(fd->lprgelemdescParam[0].tdesc.vt, VtOf(e.params[0].type));
      }
      // Slot 0 receives the event's name and slot 1 its parameter's. The check handles at most one
      // parameter: for two, GetNames could fill only these two slots and the expected count of 3
      // would not be met.
      BSTR names[2] = {nullptr, nullptr};
      UINT got = 0;
      EXPECT_EQ(info->GetNames(fd->memid, names, 2, &got), S_OK);
      EXPECT_EQ(got, static_cast<UINT>(1 + e.param_count));
      if (got == 2) {
        EXPECT_EQ(Narrow(names[1]), e.params[0].name);
      }
      // Slots that were not filled are still null, which SysFreeString accepts.
      SysFreeString(names[0]);
      SysFreeString(names[1]);
      const MEMBERID id = fd->memid;
      info->ReleaseFuncDesc(fd);
      ExpectDocs(Documentation(info, id), e.name, e.help_string, e.help_context);
    }
  }

  void ExpectClass(ITypeInfo* info, const ClassDesc& cls) {
    ExpectType(info, TKIND_COCLASS, cls.name, cls.guid, cls.type_flags, cls.help_string,
               cls.help_context);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->cImplTypes, 2);
    info->ReleaseTypeAttr(attr);
    // A coclass lists its dispatch interface first and its event interface second. Both are
    // defaults, and FSOURCE marks the second as the one the control calls rather than implements.
    struct Impl {
      const InterfaceDesc* itf;
      INT flags;
    } impls[2] = {{cls.dispatch, IMPLTYPEFLAG_FDEFAULT},
                  {cls.events, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}};
    for (UINT i = 0; i < 2; ++i) {
      INT flags = 0;
      EXPECT_EQ(info->GetImplTypeFlags(i, &flags), S_OK);
      EXPECT_EQ(flags, impls[i].flags);
      HREFTYPE href = 0;
      // A coclass refers to its interfaces by handle, so each is resolved to a type info first.
      // That one does not come from Info and is released here. Its name is enough, as the GUID is
      // checked where the interface itself is compared.
      ASSERT_EQ(info->GetRefTypeOfImplType(i, &href), S_OK);
      ITypeInfo* itf = nullptr;
      ASSERT_EQ(info->GetRefTypeInfo(href, &itf), S_OK);
      EXPECT_EQ(Documentation(itf, MEMBERID_NIL).name, impls[i].itf->name);
      itf->Release();
    }
  }

  ITypeLib* lib_ = nullptr;

 private:
  struct Releaser {
    void operator()(ITypeInfo* p) const {
      if (p != nullptr) p->Release();
    }
  };
  // Releases the type infos handed out by Info when the fixture is destroyed.
  std::vector<std::unique_ptr<ITypeInfo, Releaser>> infos_;
};

// A 32-bit field of the MSFT header of the type library resource 1 of the registered module.
int32_t EmbeddedHeaderField(size_t offset) {
  std::wstring path =
      L"TypeLib\\{" + std::wstring(kQVMAILLib.guid, kQVMAILLib.guid + 36) + L"}\\1.0\\0\\win32";
  wchar_t module[MAX_PATH] = {};
  // RegQueryValueW takes the size in bytes, not characters.
  LONG size = sizeof(module);
  if (RegQueryValueW(HKEY_CLASSES_ROOT, path.c_str(), module, &size) != ERROR_SUCCESS) return -1;
  // Loaded as data, the module's resources can be read without running any of its code.
  HMODULE m = LoadLibraryExW(module, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (m == nullptr) return -2;
  int32_t value = -3;
  HRSRC res = FindResourceW(m, MAKEINTRESOURCEW(1), L"TYPELIB");
  HGLOBAL data = res != nullptr ? LoadResource(m, res) : nullptr;
  // The field's four bytes must lie inside the resource: offset 0x2c needs at least 48 bytes.
  if (data != nullptr && SizeofResource(m, res) >= offset + 4) {
    // Copied before FreeLibrary, which ends the life of the resource memory.
    std::memcpy(&value, static_cast<const char*>(LockResource(data)) + offset, 4);
  }
  FreeLibrary(m);
  return value;
}

TEST_F(TypeLibrary, LibraryAttributesFollowTheTables) {
  TLIBATTR* attr = nullptr;
  ASSERT_EQ(lib_->GetLibAttr(&attr), S_OK);
  EXPECT_EQ(attr->guid, Guid(kQVMAILLib.guid));
  EXPECT_EQ(attr->wMajorVerNum, kQVMAILLib.major_version);
  EXPECT_EQ(attr->wMinorVerNum, kQVMAILLib.minor_version);
  EXPECT_EQ(attr->lcid, kQVMAILLib.lcid);
  EXPECT_EQ(attr->syskind, SYS_WIN32);
  // The loader adds "has a disk image" to the flags that were written.
  EXPECT_EQ(attr->wLibFlags & ~LIBFLAG_FHASDISKIMAGE, kQVMAILLib.lib_flags);
  lib_->ReleaseTLibAttr(attr);
  const Docs d = Documentation(lib_, MEMBERID_NIL);
  // Wine's reader reports the library's help-string context as its help context, so the help
  // context is read from the header of the library embedded in the module instead.
  ExpectDocs(d, kQVMAILLib.name, kQVMAILLib.help_string, static_cast<int32_t>(d.help_context));
  EXPECT_EQ(EmbeddedHeaderField(0x2c), kQVMAILLib.help_context);
  // Only the last ten characters are compared, so a directory in front of the file name does not
  // matter. The name in the table has to be ten characters long for this to match.
  EXPECT_EQ(d.help_file.substr(d.help_file.size() >= 10 ? d.help_file.size() - 10 : 0),
            kQVMAILLib.help_file);
  // Two classes with three types each.
  EXPECT_EQ(lib_->GetTypeInfoCount(), 6u);
}

TEST_F(TypeLibrary, TypesComeInLibraryOrderAndMatchTheTablesMemberByMember) {
  UINT index = 0;
  // Each class takes three consecutive indices, dispatch interface, event interface and coclass: 0
  // to 2 for the first class and 3 to 5 for the second.
  for (const ClassDesc* cls : kQVMAILLib.classes) {
    SCOPED_TRACE(cls->name);
    ITypeInfo* dispatch = Info(index++);
    ITypeInfo* events = Info(index++);
    ITypeInfo* coclass = Info(index++);
    ASSERT_TRUE(dispatch && events && coclass);
    if (cls == kQVPOPTables.class_desc) {
      ExpectDispatchInterface(dispatch, kQVPOPTables);
      ExpectEventInterface(events, *cls, kQVPOPTables.events, kQVPOPTables.event_count);
    } else {
      // A class that belongs to neither table set stops the test instead of being compared with
      // the wrong tables.
      ASSERT_EQ(cls, kQVSMTPTables.class_desc);
      ExpectDispatchInterface(dispatch, kQVSMTPTables);
      ExpectEventInterface(events, *cls, kQVSMTPTables.events, kQVSMTPTables.event_count);
    }
    ExpectClass(coclass, *cls);
  }
}

// The five two-line POP3 help strings keep their CR LF.
TEST_F(TypeLibrary, TwoLineHelpStringsKeepTheirLineBreak) {
  ITypeInfo* pop = nullptr;
  // Fetched by GUID and not through Info, so this pointer is released by hand at the end.
  ASSERT_EQ(lib_->GetTypeInfoOfGuid(Guid(kQVPOPClass.dispatch->guid), &pop), S_OK);
  int two_line = 0;
  // DISPIDs 7 to 11 are the five properties with a two-line help string, which is why the count
  // below must be 5.
  for (MEMBERID id = 7; id <= 11; ++id) {
    const Docs d = Documentation(pop, id);
    EXPECT_NE(d.help_string.find(".\r\nUnavailable at design time."), std::string::npos) << id;
    two_line += d.help_string.find("\r\n") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(two_line, 5);
  pop->Release();
}

}  // namespace
}  // namespace qvmail
