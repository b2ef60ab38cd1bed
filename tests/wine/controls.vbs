' Both controls from VBScript, as a script host uses them: created by ProgID, every property
' written and read back, the errors a script sees, a message sent through exim and read back
' through dovecot, and a mailing list expanded into a list box made of a VBScript class.
' Events arrive through the test event bridge (Wine's script host connects none).
' Ends with "N passed, N failed"; quits non-zero on any failure.
Option Explicit

Dim passed, failed
passed = 0
failed = 0

Sub Check(ok, what)
  If ok Then
    passed = passed + 1
  Else
    failed = failed + 1
    WScript.Echo "FAIL: " & what
  End If
End Sub

Sub CheckEqual(actual, expected, what)
  Check CStr(actual) = CStr(expected), what & ": got [" & actual & "], expected [" & expected & "]"
End Sub

' Counts the events it receives; the bridge calls ev_<EventName>.
Class EventCounter
  ' One member per line: Wine's VBScript takes no lists in a class's Public statement.
  Public wsa
  Public packets
  Public sent
  Public closed
  Public populated
  Public stat
  Public received
  Public lastPacket
  Public lastError
  Private Sub Class_Initialize()
    wsa = 0 : packets = 0 : sent = 0 : closed = 0 : populated = 0 : stat = 0 : received = 0
    lastPacket = "" : lastError = 0
  End Sub
  Public Sub ev_WSAError(error_number)
    wsa = wsa + 1
    lastError = error_number
  End Sub
  Public Sub ev_PacketReceived(Packet)
    packets = packets + 1
    lastPacket = Packet
  End Sub
  Public Sub ev_PacketSent()
    sent = sent + 1
  End Sub
  Public Sub ev_SocketClosed()
    closed = closed + 1
  End Sub
  Public Sub ev_ListBoxPopulated()
    populated = populated + 1
  End Sub
  Public Sub ev_STATReceived()
    stat = stat + 1
  End Sub
  Public Sub ev_MessageReceived()
    received = received + 1
  End Sub
End Class

' The list box the SMTP control fills: Clear and AddItem.
Class ScriptListBox
  Public count
  Public items
  Public clears
  Private Sub Class_Initialize()
    count = 0 : items = "" : clears = 0
  End Sub
  Public Sub Clear()
    clears = clears + 1
    count = 0
    items = ""
  End Sub
  Public Sub AddItem(entry)
    count = count + 1
    items = items & entry & ";"
  End Sub
End Class

' Rows: property, value written, value read back.
Sub WriteAndRead(progId, rows)
  Dim c, i, row, value
  On Error Resume Next
  Set c = CreateObject(progId)
  Check Err.Number = 0, "CreateObject " & progId
  For i = 0 To UBound(rows)
    row = rows(i)
    Err.Clear
    Select Case row(0)
      ' Each property by name, as a script writes it.
      Case "HostName" : c.HostName = row(1) : value = c.HostName
      Case "HostAddress" : c.HostAddress = row(1) : value = c.HostAddress
      Case "UserName" : c.UserName = row(1) : value = c.UserName
      Case "Password" : c.Password = row(1) : value = c.Password
      Case "MailPort" : c.MailPort = row(1) : value = c.MailPort
      Case "Message" : c.Message = row(1) : value = c.Message
      Case "MessageBody" : c.MessageBody = row(1) : value = c.MessageBody
      Case "Sender" : c.Sender = row(1) : value = c.Sender
      Case "TotalMessages" : c.TotalMessages = row(1) : value = c.TotalMessages
      Case "MessageHeader" : c.MessageHeader = row(1) : value = c.MessageHeader
      Case "MessageSubject" : c.MessageSubject = row(1) : value = c.MessageSubject
      Case "MessageNumber" : c.MessageNumber = row(1) : value = c.MessageNumber
      Case "MessageDate" : c.MessageDate = row(1) : value = c.MessageDate
      Case "WSAErrorWAV" : c.WSAErrorWAV = row(1) : value = c.WSAErrorWAV
      Case "SocketClosedWAV" : c.SocketClosedWAV = row(1) : value = c.SocketClosedWAV
      Case "PacketReceivedWAV" : c.PacketReceivedWAV = row(1) : value = c.PacketReceivedWAV
      Case "PacketSentWAV" : c.PacketSentWAV = row(1) : value = c.PacketSentWAV
      Case "MessageReceivedWAV" : c.MessageReceivedWAV = row(1) : value = c.MessageReceivedWAV
      Case "STATReceivedWAV" : c.STATReceivedWAV = row(1) : value = c.STATReceivedWAV
      Case "POPServerConnectionWAV" : c.POPServerConnectionWAV = row(1) : value = c.POPServerConnectionWAV
      Case "POPServerConnectionClosedWAV" : c.POPServerConnectionClosedWAV = row(1) : value = c.POPServerConnectionClosedWAV
      Case "ListBoxPopulatedWAV" : c.ListBoxPopulatedWAV = row(1) : value = c.ListBoxPopulatedWAV
      Case "SMTPServerConnectionWAV" : c.SMTPServerConnectionWAV = row(1) : value = c.SMTPServerConnectionWAV
      Case "SMTPServerConnectionClosedWAV" : c.SMTPServerConnectionClosedWAV = row(1) : value = c.SMTPServerConnectionClosedWAV
      Case "RecvTimeout" : c.RecvTimeout = row(1) : value = c.RecvTimeout
      Case "SendTimeout" : c.SendTimeout = row(1) : value = c.SendTimeout
      Case "LocalFileName" : c.LocalFileName = row(1) : value = c.LocalFileName
      Case "DomainName" : c.DomainName = row(1) : value = c.DomainName
      Case "Recipient" : c.Recipient = row(1) : value = c.Recipient
      Case "MailList" : c.MailList = row(1) : value = c.MailList
      Case "BC" : c.BC = row(1) : value = c.BC
      Case "CC" : c.CC = row(1) : value = c.CC
      Case "XMailer" : c.XMailer = row(1) : value = c.XMailer
      Case "MessageSizeLimit" : c.MessageSizeLimit = row(1) : value = c.MessageSizeLimit
      Case "TopLines" : c.TopLines = row(1) : value = c.TopLines
      Case "Truncated" : c.Truncated = row(1) : value = c.Truncated
      Case "UniqueID" : c.UniqueID = row(1) : value = c.UniqueID
      Case "LastReply" : c.LastReply = row(1) : value = c.LastReply
      Case Else : value = "<no such row>"
    End Select
    Check Err.Number = 0, progId & "." & row(0) & ": error " & Err.Number
    CheckEqual value, row(2), progId & "." & row(0)
  Next
End Sub

Sub TestProperties()
  Dim pop, smtp
  ' The seven POP3 result properties accept a write and keep their value.
  pop = Array( _
    Array("HostName", "pop.test.example", "pop.test.example"), _
    Array("HostAddress", "127.0.0.1", "127.0.0.1"), _
    Array("UserName", "bob", "bob"), _
    Array("Password", "bobpw", "bobpw"), _
    Array("MailPort", "1110", "1110"), _
    Array("MessageNumber", "3", "3"), _
    Array("WSAErrorWAV", "a.wav", "a.wav"), _
    Array("SocketClosedWAV", "b.wav", "b.wav"), _
    Array("PacketReceivedWAV", "c.wav", "c.wav"), _
    Array("PacketSentWAV", "d.wav", "d.wav"), _
    Array("MessageReceivedWAV", "e.wav", "e.wav"), _
    Array("STATReceivedWAV", "f.wav", "f.wav"), _
    Array("POPServerConnectionWAV", "g.wav", "g.wav"), _
    Array("POPServerConnectionClosedWAV", "h.wav", "h.wav"), _
    Array("RecvTimeout", 1500, "1500"), _
    Array("SendTimeout", "700", "700"), _
    Array("LocalFileName", "C:\capture.txt", "C:\capture.txt"), _
    Array("Message", "ignored", ""), _
    Array("MessageBody", "ignored", ""), _
    Array("Sender", "ignored", ""), _
    Array("TotalMessages", 9, "0"), _
    Array("MessageHeader", "ignored", ""), _
    Array("MessageSubject", "ignored", ""), _
    Array("MessageDate", "ignored", ""), _
    Array("MessageSizeLimit", "0", "0"), _
    Array("TopLines", 5, "5"), _
    Array("Truncated", True, "False"), _
    Array("UniqueID", "ignored", ""), _
    Array("LastReply", "ignored", ""))
  WriteAndRead "QVMAIL.QVPOPCtrl.1", pop
  smtp = Array( _
    Array("MailPort", 2525, "2525"), _
    Array("HostName", "smtp.test.example", "smtp.test.example"), _
    Array("HostAddress", "127.0.0.1", "127.0.0.1"), _
    Array("Sender", "alice@test.example", "alice@test.example"), _
    Array("DomainName", "client.test.example", "client.test.example"), _
    Array("Recipient", "bob@test.example", "bob@test.example"), _
    Array("MailList", "team", "team"), _
    Array("MessageBody", "Hello", "Hello"), _
    Array("MessageSubject", "Hi", "Hi"), _
    Array("BC", "carol@test.example", "carol@test.example"), _
    Array("CC", "dave@test.example", "dave@test.example"), _
    Array("WSAErrorWAV", "a.wav", "a.wav"), _
    Array("SocketClosedWAV", "b.wav", "b.wav"), _
    Array("PacketReceivedWAV", "c.wav", "c.wav"), _
    Array("PacketSentWAV", "d.wav", "d.wav"), _
    Array("ListBoxPopulatedWAV", "e.wav", "e.wav"), _
    Array("SMTPServerConnectionWAV", "f.wav", "f.wav"), _
    Array("SMTPServerConnectionClosedWAV", "g.wav", "g.wav"), _
    Array("RecvTimeout", "2500", "2500"), _
    Array("SendTimeout", 800, "800"), _
    Array("XMailer", "Test Mailer", "Test Mailer"))
  WriteAndRead "QVMAIL.QVSMTPCtrl.1", smtp
End Sub

Sub TestDefaultsAndErrors()
  Dim p, s
  On Error Resume Next
  Set p = CreateObject("QVMAIL.QVPOPCtrl.1")
  Set s = CreateObject("QVMAIL.QVSMTPCtrl")  ' the version-independent ProgID
  Check Err.Number = 0, "CreateObject of both controls"
  CheckEqual p.MailPort, 110, "POP3 default port"
  CheckEqual s.MailPort, 25, "SMTP default port"
  CheckEqual s.XMailer, "Vornel Tavrel ActiveX Mail Control", "default XMailer"
  CheckEqual p.RecvTimeout, -1, "default RecvTimeout"
  Check s.ListBoxName Is Nothing, "no list box at first"
  p.MailPort = 4321
  Err.Clear
  p.MailPort = "abc"
  CheckEqual Err.Number, 13, "text into MailPort: type mismatch"
  Err.Clear
  p.MailPort = 70000
  CheckEqual Err.Number, 6, "70000 into MailPort: overflow"
  CheckEqual p.MailPort, 4321, "MailPort unchanged by refused writes"
  Err.Clear
  CheckEqual p.MessageSizeLimit, 1000000, "default MessageSizeLimit"
  p.MessageSizeLimit = -1
  CheckEqual Err.Number, 380, "a negative MessageSizeLimit: invalid property value"
  CheckEqual p.MessageSizeLimit, 1000000, "MessageSizeLimit unchanged by the refused write"
  CheckEqual TypeName(p.Truncated), "Boolean", "Truncated is a Boolean"
  CheckEqual s.LastReply, "", "no reply yet"
  Err.Clear
  p.NoSuchMember = 1
  CheckEqual Err.Number, 438, "unknown member"
  Err.Clear
  p.USER 1
  CheckEqual Err.Number, 450, "an argument to a method"
  Err.Clear
  p.USER = 1
  CheckEqual Err.Number, 438, "a put on a method"
  Err.Clear
  ' Methods without a connection still return their status (a short wait at most).
  p.RecvTimeout = 300
  CheckEqual TypeName(p.NOOP), "Integer", "NOOP without a connection: a 16-bit status"
  Check IsEmpty(s.CleanupConnection), "CleanupConnection returns nothing"
  Check Err.Number = 0, "methods without a connection raise nothing: " & Err.Number
End Sub

Function Env(name)
  Dim v
  v = CreateObject("WScript.Shell").ExpandEnvironmentStrings("%" & name & "%")
  If Left(v, 1) = "%" Then v = ""
  Env = v
End Function

Function PeerControl(progId, portVariable)
  Dim c
  Set c = CreateObject(progId)
  c.HostName = "127.0.0.1"
  c.MailPort = Env(portVariable)
  c.RecvTimeout = 3000
  c.SendTimeout = 2000
  Set PeerControl = c
End Function

Sub TestSendAndRetrieve(bridge)
  Dim smtp, pop, ev, pev, subject, total, attempt
  On Error Resume Next
  subject = "VBScript " & Timer
  Set smtp = PeerControl("QVMAIL.QVSMTPCtrl.1", "QVMAIL_SMTP_PORT")
  Set ev = New EventCounter
  bridge.Connect smtp, ev, "ev_"
  Check Err.Number = 0, "bridge connects to QVSMTP: " & Err.Number
  smtp.DomainName = "client.test.example"
  smtp.Sender = "alice@test.example"
  smtp.Recipient = "bob@test.example"
  smtp.MessageSubject = subject
  smtp.MessageBody = "Sent from VBScript." & vbCrLf & ".dotted line"
  CheckEqual smtp.SendMail, 0, "SendMail"
  Check ev.sent >= 5, "PacketSent for every command: " & ev.sent
  Check ev.packets >= 5, "PacketReceived for every reply: " & ev.packets
  Check ev.closed >= 1, "SocketClosed after QUIT"

  Set pop = PeerControl("QVMAIL.QVPOPCtrl.1", "QVMAIL_POP3_PORT")
  Set pev = New EventCounter
  bridge.Connect pop, pev, "ev_"
  pop.UserName = "bob"
  pop.Password = "bobpw"
  total = 0
  For attempt = 1 To 40
    Check pop.ConnectToPOPServer <> 0, "ConnectToPOPServer"
    CheckEqual pop.USER, 0, "USER"
    CheckEqual pop.PASS, 0, "PASS"
    CheckEqual pop.STAT, 0, "STAT"
    total = pop.TotalMessages
    If total > 0 Then Exit For
    pop.QUIT
    WScript.Sleep 250
  Next
  Check total > 0, "the message arrived"
  Check pev.stat >= 1, "STATReceived"
  Check InStr(pev.lastPacket, "+OK") = 1, "last reply seen through PacketReceived: " & pev.lastPacket
  pop.MessageNumber = CStr(total)
  CheckEqual pop.RETR, 0, "RETR"
  CheckEqual pev.received, 1, "MessageReceived"
  CheckEqual pop.MessageSubject, subject, "MessageSubject"
  Check InStr(pop.Sender, "alice@test.example") > 0, "Sender: " & pop.Sender
  Check InStr(pop.MessageBody, "Sent from VBScript.") > 0, "MessageBody: " & pop.MessageBody
  Check InStr(pop.MessageBody, vbCrLf & ".dotted line") > 0, "dot-stuffing undone"
  Check InStr(pop.MessageHeader, "Subject: " & subject) > 0, "MessageHeader holds the subject"
  CheckEqual pop.Truncated, False, "a small message is not truncated"
  Check InStr(pop.LastReply, "Subject: " & subject) > 0, "LastReply holds the whole reply"
  Check Right(pop.LastReply, 5) = vbCrLf & "." & vbCrLf, "LastReply ends with the terminator"
  ' UIDL of one message, then the listing into a list box of the script's.
  CheckEqual pop.UIDL, 0, "UIDL n"
  Dim uid, box
  uid = pop.UniqueID
  Check Len(uid) > 0 And InStr(uid, " ") = 0, "UniqueID of one message: " & uid
  Set box = New ScriptListBox
  Set pop.ListBoxName = box
  pop.MessageNumber = ""
  CheckEqual pop.UIDL, 0, "UIDL listing"
  CheckEqual box.clears, 1, "the list box was cleared first"
  CheckEqual box.count, total, "one entry per message"
  Check InStr(box.items, CStr(total) & " " & uid & ";") > 0, "the listing names the id: " & box.items
  Check InStr(pop.UniqueID, CStr(total) & " " & uid) > 0, "UniqueID holds the listing"
  ' TOP: the header and no body lines, parsed as RETR's reply.
  pop.MessageNumber = CStr(total)
  pop.TopLines = 0
  CheckEqual pop.TOP, 0, "TOP"
  CheckEqual pop.MessageSubject, subject, "TOP's MessageSubject"
  CheckEqual InStr(pop.LastReply, "Sent from VBScript."), 0, "TOP 0 brings no body line"
  pop.MessageNumber = "999"
  CheckEqual pop.TOP, 232, "TOP of no such message"
  Check InStr(pop.LastReply, "-ERR") = 1, "LastReply holds the refusal: " & pop.LastReply
  pop.MessageNumber = CStr(total)
  CheckEqual pop.DELE, 0, "DELE"
  CheckEqual pop.QUIT, 0, "QUIT"
  Check pev.closed >= 1, "SocketClosed after QUIT"
  Check InStr(smtp.LastReply, "221") = 1, "the SMTP control's LastReply: QUIT's: " & smtp.LastReply
  Check Err.Number = 0, "no script error in the mail round trip: " & Err.Number
End Sub

Sub TestExpandIntoListBox(bridge)
  Dim smtp, ev, box
  On Error Resume Next
  Set smtp = PeerControl("QVMAIL.QVSMTPCtrl.1", "QVMAIL_SMTP_PORT")
  Set ev = New EventCounter
  bridge.Connect smtp, ev, "ev_"
  Set box = New ScriptListBox
  Set smtp.ListBoxName = box
  Check Not (smtp.ListBoxName Is Nothing), "ListBoxName holds the script's list box"
  smtp.DomainName = "client.test.example"
  smtp.MailList = "team"
  CheckEqual smtp.ExpandMailList, 0, "ExpandMailList"
  Check box.clears >= 1, "the list box was cleared first"
  CheckEqual box.count, 3, "one item per member of team"
  Check InStr(box.items, "alice@test.example") > 0, "alice listed: " & box.items
  Check InStr(box.items, "bob@test.example") > 0, "bob listed"
  Check InStr(box.items, "carol@test.example") > 0, "carol listed"
  CheckEqual ev.populated, 1, "ListBoxPopulated"
  ' A refused connection reports through WSAError, as a 16-bit integer.
  smtp.MailPort = 9
  CheckEqual smtp.ConnectToSMTPServer, 0, "connection refused: no socket"
  CheckEqual ev.lastError, 61, "WSAError number"
  CheckEqual TypeName(ev.lastError), "Integer", "WSAError argument type"
  Check Err.Number = 0, "no script error in the expansion: " & Err.Number
End Sub

TestProperties
TestDefaultsAndErrors
Dim bridge
Set bridge = CreateObject("QVMAIL.Test.EventBridge")
If Env("QVMAIL_POP3_PORT") <> "" And Env("QVMAIL_SMTP_PORT") <> "" Then
  TestSendAndRetrieve bridge
  TestExpandIntoListBox bridge
ElseIf Env("QVMAIL_REQUIRE_PEERS") = "1" Then
  Check False, "QVMAIL_REQUIRE_PEERS=1 but no peers"
Else
  WScript.Echo "skipped: no peers"
End If
bridge.Disconnect

WScript.Echo passed & " passed, " & failed & " failed"
If failed > 0 Then WScript.Quit 1
WScript.Quit 0
