// What JScript does differently from VBScript with the controls: errors arrive as exceptions,
// numbers travel as 32-bit integers or doubles, an object is written with a plain put, and the
// list box and the event handler are plain JScript objects.
// Ends with "N passed, N failed"; quits non-zero on any failure.
var passed = 0, failed = 0;

function check(ok, what) {
  if (ok) {
    passed++;
  } else {
    failed++;
    WScript.Echo("FAIL: " + what);
  }
}
function checkEqual(actual, expected, what) {
  check(String(actual) === String(expected),
        what + ": got [" + actual + "], expected [" + expected + "]");
}
// The error a call raises, by name: JScript on Windows reports the VB error (0x800A000D for a
// type mismatch), Wine's passes the automation status through (0x80020005); both are taken.
var kErrors = {
  typeMismatch: [0x80020005, 0x800A000D],
  overflow: [0x8002000A, 0x800A0006],
  unknownName: [0x80020006, 0x800A01B6],
  badParamCount: [0x8002000E, 0x800A01C2]
};
function errorOf(f) {
  try {
    f();
  } catch (e) {
    var hr = e.number >>> 0;
    for (var name in kErrors) {
      if (kErrors[name][0] === hr || kErrors[name][1] === hr) return name;
    }
    return "0x" + hr.toString(16);
  }
  return "none";
}
function env(name) {
  var v = new ActiveXObject("WScript.Shell").ExpandEnvironmentStrings("%" + name + "%");
  return v.charAt(0) === "%" ? "" : v;
}

function testCoercionAndExceptions() {
  var p = new ActiveXObject("QVMAIL.QVPOPCtrl.1");
  p.MailPort = 2.5;  // a double, rounded half to even
  checkEqual(p.MailPort, 2, "MailPort from 2.5");
  p.MailPort = "995";
  checkEqual(p.MailPort, 995, "MailPort from text");
  checkEqual(typeof p.MailPort, "number", "MailPort reads as a number");
  p.RecvTimeout = 123456789;
  checkEqual(p.RecvTimeout, 123456789, "a 32-bit RecvTimeout");
  checkEqual(errorOf(function () { p.MailPort = "port"; }), "typeMismatch", "text into MailPort");
  checkEqual(errorOf(function () { p.MailPort = 40000; }), "overflow", "40000 into MailPort");
  checkEqual(errorOf(function () { p.MailPort = -32769; }), "overflow", "-32769 into MailPort");
  checkEqual(p.MailPort, 995, "MailPort unchanged by refused writes");
  checkEqual(errorOf(function () { p.NoSuchMethod(); }), "unknownName", "an unknown member");
  checkEqual(errorOf(function () { p.USER(1); }), "badParamCount", "an argument to a method");
  p.HostName = 12345;
  checkEqual(p.HostName, "12345", "a number into HostName");
  checkEqual(typeof p.HostName, "string", "HostName reads as a string");
  p.Message = "ignored";
  checkEqual(p.Message, "", "a result property keeps its value");
  var s = new ActiveXObject("QVMAIL.QVSMTPCtrl.1");
  checkEqual(errorOf(function () { s.ListBoxName = "not an object"; }), "typeMismatch",
             "text into ListBoxName");
  check(s.ListBoxName === null, "ListBoxName is still Nothing");
}

function listBox() {
  return {
    items: [],
    clears: 0,
    Clear: function () { this.clears++; this.items = []; },
    AddItem: function (entry) { this.items.push(entry); }
  };
}

function testExpandIntoJScriptObject(bridge) {
  var s = new ActiveXObject("QVMAIL.QVSMTPCtrl.1");
  var events = { populated: 0, packets: 0, lastError: 0,
                 ev_ListBoxPopulated: function () { this.populated++; },
                 ev_PacketReceived: function (packet) { this.packets++; },
                 ev_WSAError: function (code) { this.lastError = code; } };
  bridge.Connect(s, events, "ev_");
  var box = listBox();
  s.ListBoxName = box;  // a plain put of an object
  check(s.ListBoxName !== null, "ListBoxName holds the JScript object");
  s.HostName = "127.0.0.1";
  s.MailPort = Number(env("QVMAIL_SMTP_PORT"));
  s.RecvTimeout = 3000;
  s.DomainName = "client.test.example";
  s.MailList = "team";
  checkEqual(s.ExpandMailList(), 0, "ExpandMailList");
  checkEqual(box.items.length, 3, "one item per member of team");
  check(box.clears >= 1, "the list box was cleared first");
  var all = box.items.join(" ");
  check(all.indexOf("alice@test.example") >= 0 && all.indexOf("bob@test.example") >= 0 &&
            all.indexOf("carol@test.example") >= 0, "the members: " + all);
  checkEqual(events.populated, 1, "ListBoxPopulated");
  check(events.packets >= 3, "PacketReceived for the replies: " + events.packets);
  s.MailPort = 9;  // nothing listens there
  checkEqual(s.ConnectToSMTPServer(), 0, "a refused connection holds no socket");
  checkEqual(events.lastError, 61, "WSAError number");
  checkEqual(typeof events.lastError, "number", "WSAError argument type");
  // VRFY of a known user on the live server.
  s.MailPort = Number(env("QVMAIL_SMTP_PORT"));
  check(s.ConnectToSMTPServer() !== 0, "connected again");
  checkEqual(s.HELO(), 0, "HELO");
  s.Recipient = "bob@test.example";
  var vrfy = s.VRFY();
  check(vrfy === 0 || vrfy === 252, "VRFY answered: " + vrfy);
  checkEqual(s.QUIT(), 0, "QUIT");
}

try {
  testCoercionAndExceptions();
  var bridge = new ActiveXObject("QVMAIL.Test.EventBridge");
  if (env("QVMAIL_POP3_PORT") !== "" && env("QVMAIL_SMTP_PORT") !== "") {
    testExpandIntoJScriptObject(bridge);
  } else if (env("QVMAIL_REQUIRE_PEERS") === "1") {
    check(false, "QVMAIL_REQUIRE_PEERS=1 but no peers");
  } else {
    WScript.Echo("skipped: no peers");
  }
  bridge.Disconnect();
} catch (e) {
  check(false, "uncaught error " + (e.number >>> 0).toString(16) + " " + e.message);
}
WScript.Echo(passed + " passed, " + failed + " failed");
WScript.Quit(failed > 0 ? 1 : 0);
