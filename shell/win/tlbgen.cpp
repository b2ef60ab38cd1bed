// qvmail_tlbgen OUT.tlb [OUT.idl]: writes the type library QVMAILLib from the dispatch and event
// tables, through the system's type-library writer (ICreateTypeLib2), and optionally the same
// library as IDL text (the form MIDL compiles; shell/win/qvmail.idl is a checked copy for
// readers). Runs at build time under the cross build's emulator; the module embeds the library
// as its type-library resource 1.
//
// The library is written from the tables rather than compiled from IDL because the IDL
// compiler of the cross toolchain accepts no attributes (hidden, helpstring, helpcontext) on
// the properties of a dispinterface, and the properties need all three.
#include <ole2.h>
#include <oleauto.h>
#include <windows.h>

#include <cstdio>
#include <list>
#include <string>
#include <vector>

#include "pop/pop_ctrl.h"
#include "shell/dispatch.h"
#include "shell/win/com_util.h"
#include "smtp/smtp_ctrl.h"

namespace qvmail {
namespace win {
namespace {

struct Failure {
  const char* what;
  HRESULT hr;
};

void Check(HRESULT hr, const char* what) {
  if (FAILED(hr)) throw Failure{what, hr};
}

VARTYPE VarTypeOf(VarType type) {
  switch (type) {
    case VarType::kShort:
      return VT_I2;
    case VarType::kLong:
      return VT_I4;
    case VarType::kBool:
      return VT_BOOL;
    case VarType::kString:
      return VT_BSTR;
    case VarType::kObject:
      return VT_DISPATCH;
    case VarType::kEmpty:
      break;
  }
  return VT_VOID;
}

class Writer {
 public:
  explicit Writer(const wchar_t* path) {
    Check(CreateTypeLib2(SYS_WIN32, path, lib_.Put()), "CreateTypeLib2");
    ComPtr<ITypeLib> stdole;
    Check(LoadTypeLib(L"stdole2.tlb", stdole.Put()), "LoadTypeLib(stdole2.tlb)");
    Check(stdole->GetTypeInfoOfGuid(IID_IDispatch, idispatch_.Put()), "IDispatch type info");
  }

  void Library(const TypeLibraryDesc& d) {
    Check(lib_->SetName(W(d.name)), "SetName");
    Check(lib_->SetGuid(GuidOf(d.guid)), "SetGuid");
    Check(lib_->SetVersion(d.major_version, d.minor_version), "SetVersion");
    Check(lib_->SetLcid(d.lcid), "SetLcid");
    Check(lib_->SetLibFlags(d.lib_flags), "SetLibFlags");
    Check(lib_->SetDocString(W(d.help_string)), "SetDocString");
    Check(lib_->SetHelpFileName(W(d.help_file)), "SetHelpFileName");
    Check(lib_->SetHelpContext(static_cast<DWORD>(d.help_context)), "SetHelpContext");
  }

  template <class C>
  void Control(const ControlTables<C>& tables) {
    const ClassDesc& cls = *tables.class_desc;
    ComPtr<ICreateTypeInfo> dispatch = Interface(*cls.dispatch);
    for (size_t i = 0, vars = 0, funcs = 0; i < tables.dispatch_count; ++i) {
      const DispatchEntry<C>& e = tables.dispatch[i];
      if (e.kind == MemberKind::kMethod) {
        Method(dispatch.Get(), static_cast<UINT>(funcs++), e.name, e.dispid, e.type, e.hidden,
               e.help_context, e.help_string, nullptr, 0);
      } else {
        Property(dispatch.Get(), static_cast<UINT>(vars++), e);
      }
    }
    Check(dispatch->LayOut(), "LayOut dispatch");
    ComPtr<ICreateTypeInfo> events = Interface(*cls.events);
    for (size_t i = 0; i < tables.event_count; ++i) {
      const EventEntry& e = tables.events[i];
      Method(events.Get(), static_cast<UINT>(i), e.name, e.dispid, VarType::kEmpty, false,
             e.help_context, e.help_string, e.params, e.param_count);
    }
    Check(events->LayOut(), "LayOut events");

    ComPtr<ICreateTypeInfo> coclass;
    Check(lib_->CreateTypeInfo(W(cls.name), TKIND_COCLASS, coclass.Put()), "CreateTypeInfo");
    Check(coclass->SetGuid(GuidOf(cls.guid)), "SetGuid");
    Check(coclass->SetTypeFlags(cls.type_flags), "SetTypeFlags");
    Docs(coclass.Get(), cls.help_string, cls.help_context);
    Implement(coclass.Get(), 0, dispatch.Get(), IMPLTYPEFLAG_FDEFAULT);
    Implement(coclass.Get(), 1, events.Get(), IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE);
    Check(coclass->LayOut(), "LayOut coclass");
  }

  void Save() { Check(lib_->SaveAllChanges(), "SaveAllChanges"); }

 private:
  // Wide copy of a table text, kept alive until the writer is done.
  LPOLESTR W(const char* text) {
    texts_.push_back(AnsiToWide(text != nullptr ? text : ""));
    return &texts_.back()[0];
  }

  void Docs(ICreateTypeInfo* ti, const char* help_string, int32_t help_context) {
    if (help_string != nullptr) Check(ti->SetDocString(W(help_string)), "SetDocString");
    if (help_context != 0) {
      Check(ti->SetHelpContext(static_cast<DWORD>(help_context)), "SetHelpContext");
    }
  }

  ComPtr<ICreateTypeInfo> Interface(const InterfaceDesc& d) {
    ComPtr<ICreateTypeInfo> ti;
    Check(lib_->CreateTypeInfo(W(d.name), TKIND_DISPATCH, ti.Put()), "CreateTypeInfo");
    Check(ti->SetGuid(GuidOf(d.guid)), "SetGuid");
    Check(ti->SetTypeFlags(d.type_flags), "SetTypeFlags");
    Docs(ti.Get(), d.help_string, d.help_context);
    HREFTYPE href = 0;
    Check(ti->AddRefTypeInfo(idispatch_.Get(), &href), "AddRefTypeInfo(IDispatch)");
    Check(ti->AddImplType(0, href), "AddImplType(IDispatch)");
    return ti;
  }

  void Implement(ICreateTypeInfo* coclass, UINT index, ICreateTypeInfo* itf, INT flags) {
    ComPtr<ITypeInfo> info;
    Check(itf->QueryInterface(IID_ITypeInfo, info.PutVoid()), "ITypeInfo of interface");
    HREFTYPE href = 0;
    Check(coclass->AddRefTypeInfo(info.Get(), &href), "AddRefTypeInfo");
    Check(coclass->AddImplType(index, href), "AddImplType");
    Check(coclass->SetImplTypeFlags(index, flags), "SetImplTypeFlags");
  }

  template <class C>
  void Property(ICreateTypeInfo* ti, UINT index, const DispatchEntry<C>& e) {
    VARDESC vd = {};
    vd.memid = e.dispid;
    vd.varkind = VAR_DISPATCH;
    vd.elemdescVar.tdesc.vt = VarTypeOf(e.type);
    vd.wVarFlags = static_cast<WORD>(e.hidden ? VARFLAG_FHIDDEN : 0);
    Check(ti->AddVarDesc(index, &vd), "AddVarDesc");
    Check(ti->SetVarName(index, (W(e.name))), "SetVarName");
    if (e.help_string != nullptr) {
      Check(ti->SetVarDocString(index, (W(e.help_string))), "SetVarDocString");
    }
    if (e.help_context != 0) {
      Check(ti->SetVarHelpContext(index, static_cast<DWORD>(e.help_context)), "SetVarHelpContext");
    }
  }

  void Method(ICreateTypeInfo* ti, UINT index, const char* name, int32_t dispid, VarType result,
              bool hidden, int32_t help_context, const char* help_string, const ParamDesc* params,
              int param_count) {
    std::vector<ELEMDESC> elems(static_cast<size_t>(param_count));
    std::vector<LPOLESTR> names{(W(name))};
    for (int i = 0; i < param_count; ++i) {
      elems[static_cast<size_t>(i)] = ELEMDESC{};
      elems[static_cast<size_t>(i)].tdesc.vt = VarTypeOf(params[i].type);
      names.push_back((W(params[i].name)));
    }
    FUNCDESC fd = {};
    fd.memid = dispid;
    fd.funckind = FUNC_DISPATCH;
    fd.invkind = INVOKE_FUNC;
    fd.callconv = CC_STDCALL;
    fd.cParams = static_cast<SHORT>(param_count);
    fd.lprgelemdescParam = param_count > 0 ? elems.data() : nullptr;
    fd.elemdescFunc.tdesc.vt = VarTypeOf(result);
    fd.wFuncFlags = static_cast<WORD>(hidden ? FUNCFLAG_FHIDDEN : 0);
    Check(ti->AddFuncDesc(index, &fd), "AddFuncDesc");
    Check(ti->SetFuncAndParamNames(index, names.data(), static_cast<UINT>(names.size())),
          "SetFuncAndParamNames");
    if (help_string != nullptr) {
      Check(ti->SetFuncDocString(index, (W(help_string))), "SetFuncDocString");
    }
    if (help_context != 0) {
      Check(ti->SetFuncHelpContext(index, static_cast<DWORD>(help_context)), "SetFuncHelpContext");
    }
  }

  ComPtr<ICreateTypeLib2> lib_;
  ComPtr<ITypeInfo> idispatch_;
  std::list<std::wstring> texts_;  // stable addresses
};

// The IDL form of the library, from the same tables. Plain ASCII with LF line ends.
class IdlWriter {
 public:
  std::string Text(const TypeLibraryDesc& d) {
    out_ =
        "// QVMAILLib, written by qvmail_tlbgen from the dispatch and event tables: do not edit.\n"
        "// The module's library is written from the same tables through ICreateTypeLib2.\n\n";
    out_ += "[\n  uuid(" + std::string(d.guid) + "),\n  version(" +
            std::to_string(d.major_version) + "." + std::to_string(d.minor_version) +
            "),\n  lcid(" + std::to_string(d.lcid) + "),\n  helpstring(" + Quote(d.help_string) +
            "),\n  helpfile(" + Quote(d.help_file) + "),\n  helpcontext(" +
            std::to_string(d.help_context) + ")" +
            ((d.lib_flags & kLibFlagControl) != 0 ? ",\n  control" : "") + "\n]\n";
    out_ += "library " + std::string(d.name) + "\n{\n  importlib(\"stdole2.tlb\");\n";
    for (const ClassDesc* cls : d.classes) {
      if (cls == kQVSMTPTables.class_desc) Control(kQVSMTPTables);
      if (cls == kQVPOPTables.class_desc) Control(kQVPOPTables);
    }
    out_ += "};\n";
    return out_;
  }

 private:
  static std::string Quote(const char* text) {
    std::string q = "\"";
    for (const char* p = text; *p != '\0'; ++p) {
      switch (*p) {
        case '\\':
          q += "\\\\";
          break;
        case '"':
          q += "\\\"";
          break;
        case '\r':
          q += "\\r";
          break;
        case '\n':
          q += "\\n";
          break;
        default:
          q += *p;
      }
    }
    return q + "\"";
  }
  // "[id(n), hidden, helpstring(...), helpcontext(n)] "
  static std::string Attributes(int32_t id, bool hidden, const char* help_string,
                                int32_t help_context) {
    std::string a = "[id(" + std::to_string(id) + ")";
    if (hidden) a += ", hidden";
    if (help_string != nullptr) a += ", helpstring(" + Quote(help_string) + ")";
    if (help_context != 0) a += ", helpcontext(" + std::to_string(help_context) + ")";
    return a + "] ";
  }
  void Header(const char* guid, const char* help_string, int32_t help_context, bool hidden,
              bool control) {
    out_ += "\n  [\n    uuid(" + std::string(guid) + ")";
    if (help_string != nullptr) out_ += ",\n    helpstring(" + Quote(help_string) + ")";
    if (help_context != 0) out_ += ",\n    helpcontext(" + std::to_string(help_context) + ")";
    if (hidden) out_ += ",\n    hidden";
    if (control) out_ += ",\n    control";
    out_ += "\n  ]\n";
  }

  template <class C>
  void Control(const ControlTables<C>& tables) {
    const ClassDesc& cls = *tables.class_desc;
    const InterfaceDesc& dispatch = *cls.dispatch;
    Header(dispatch.guid, dispatch.help_string, dispatch.help_context,
           (dispatch.type_flags & kTypeFlagHidden) != 0, false);
    out_ += "  dispinterface " + std::string(dispatch.name) + "\n  {\n  properties:\n";
    for (size_t i = 0; i < tables.dispatch_count; ++i) {
      const DispatchEntry<C>& e = tables.dispatch[i];
      if (e.kind == MemberKind::kMethod) continue;
      out_ += "    " + Attributes(e.dispid, e.hidden, e.help_string, e.help_context) +
              IdlTypeName(e.type) + " " + e.name + ";\n";
    }
    out_ += "  methods:\n";
    for (size_t i = 0; i < tables.dispatch_count; ++i) {
      const DispatchEntry<C>& e = tables.dispatch[i];
      if (e.kind != MemberKind::kMethod) continue;
      out_ += "    " + Attributes(e.dispid, e.hidden, e.help_string, e.help_context) +
              IdlTypeName(e.type) + " " + e.name + "();\n";
    }
    out_ += "  };\n";
    const InterfaceDesc& events = *cls.events;
    Header(events.guid, events.help_string, events.help_context,
           (events.type_flags & kTypeFlagHidden) != 0, false);
    out_ += "  dispinterface " + std::string(events.name) + "\n  {\n  properties:\n  methods:\n";
    for (size_t i = 0; i < tables.event_count; ++i) {
      const EventEntry& e = tables.events[i];
      std::string params;
      for (int p = 0; p < e.param_count; ++p) {
        params += std::string(IdlTypeName(e.params[p].type)) + " " + e.params[p].name;
      }
      out_ += "    " + Attributes(e.dispid, false, e.help_string, e.help_context) + "void " +
              e.name + "(" + params + ");\n";
    }
    out_ += "  };\n";
    Header(cls.guid, cls.help_string, cls.help_context, false,
           (cls.type_flags & kTypeFlagControl) != 0);
    out_ += "  coclass " + std::string(cls.name) + "\n  {\n    [default] dispinterface " +
            dispatch.name + ";\n    [default, source] dispinterface " + events.name + ";\n  };\n";
  }

  std::string out_;
};

int Run(const wchar_t* path, const wchar_t* idl_path) {
  const HRESULT init = CoInitialize(nullptr);
  int rc = 0;
  try {
    Writer writer(path);
    writer.Library(kQVMAILLib);
    // Library order: each control's dispatch interface, event interface, then its class.
    for (const ClassDesc* cls : kQVMAILLib.classes) {
      if (cls == kQVSMTPTables.class_desc) writer.Control(kQVSMTPTables);
      if (cls == kQVPOPTables.class_desc) writer.Control(kQVPOPTables);
    }
    writer.Save();
    if (idl_path != nullptr) {
      const std::string text = IdlWriter().Text(kQVMAILLib);
      FILE* file = _wfopen(idl_path, L"wb");
      if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
        throw Failure{"writing the IDL", E_FAIL};
      }
      std::fclose(file);
    }
  } catch (const Failure& f) {
    std::fprintf(stderr, "qvmail_tlbgen: %s failed: 0x%08lX\n", f.what,
                 static_cast<unsigned long>(f.hr));
    rc = 1;
  } catch (...) {
    std::fprintf(stderr, "qvmail_tlbgen: unexpected failure\n");
    rc = 1;
  }
  if (SUCCEEDED(init)) CoUninitialize();
  return rc;
}

}  // namespace
}  // namespace win
}  // namespace qvmail

int wmain(int argc, wchar_t** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: qvmail_tlbgen OUT.tlb [OUT.idl]\n");
    return 2;
  }
  return qvmail::win::Run(argv[1], argc == 3 ? argv[2] : nullptr);
}
