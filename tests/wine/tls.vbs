' Both controls over TLS from VBScript, against the real dovecot and exim: Security 1 and 2,
' AUTH, a message sent with AUTH over STARTTLS and retrieved over implicit TLS byte for byte, a
' refused certificate through WSAError, the values Security and AuthMechanism refuse, and trust
' through the prefix's own ROOT store once tests/wine/run-tests has added the CA there
' (QVMAIL_TLS_CA_IN_ROOT=1). Ends with "N passed, N failed"; quits non-zero on any failure.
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

Class ErrorRecorder
  Public codes
  Private Sub Class_Initialize()
    codes = ""
  End Sub
  Public Sub ev_WSAError(error_number)
    codes = codes & error_number & ";"
  End Sub
End Class

Function Env(name)
  Dim v
  v = CreateObject("WScript.Shell").ExpandEnvironmentStrings("%" & name & "%")
  If Left(v, 1) = "%" Then v = ""
  Env = v
End Function

' A control aimed at a peer's port with the given Security, trusting the test CA by its file.
Function TlsControl(progId, hostAddress, portVariable, security)
  Dim c
  Set c = CreateObject(progId)
  c.HostAddress = hostAddress
  c.MailPort = Env(portVariable)
  c.Security = security
  c.TrustedCertificates = Env("QVMAIL_TLS_CA_WINDOWS")
  c.RecvTimeout = 5000
  c.SendTimeout = 5000
  Set TlsControl = c
End Function

Sub TestRefusedValues()
  Dim c
  On Error Resume Next
  For Each c In Array(CreateObject("QVMAIL.QVPOPCtrl.1"), CreateObject("QVMAIL.QVSMTPCtrl.1"))
    CheckEqual c.Security, 0, "Security defaults to plaintext"
    CheckEqual c.VerifyCertificate, True, "VerifyCertificate defaults to True"
    CheckEqual c.SecurityStatus, "", "SecurityStatus empty before a connect"
    c.Security = 2
    Err.Clear
    c.Security = 3
    CheckEqual Err.Number, 380, "Security 3 refused as an invalid property value"
    CheckEqual c.Security, 2, "Security unchanged by the refused value"
    Err.Clear
    c.AuthMechanism = "LOGIN"
    c.AuthMechanism = "CRAM-MD5"
    CheckEqual Err.Number, 380, "an unknown AuthMechanism refused"
    CheckEqual c.AuthMechanism, "LOGIN", "AuthMechanism unchanged by the refused value"
    Err.Clear
  Next
End Sub

Sub TestPopOverTls()
  Dim pop, security, host
  On Error Resume Next
  For Each security In Array(1, 2)
    For Each host In Array("127.0.0.1", "::1")
      If security = 1 Then
        Set pop = TlsControl("QVMAIL.QVPOPCtrl.1", host, "QVMAIL_POP3_PORT", security)
      Else
        Set pop = TlsControl("QVMAIL.QVPOPCtrl.1", host, "QVMAIL_POP3S_PORT", security)
      End If
      pop.UserName = "alice"
      pop.Password = "alicepw"
      pop.AuthMechanism = "LOGIN"
      Check pop.ConnectToPOPServer <> 0, "POP3 Security " & security & " to " & host & ": " & pop.SecurityStatus
      CheckEqual Left(pop.SecurityStatus, 7), "TLSv1.2", "POP3 SecurityStatus"
      CheckEqual pop.AUTH, 0, "POP3 AUTH LOGIN"
      CheckEqual pop.STAT, 0, "POP3 STAT"
      CheckEqual pop.QUIT, 0, "POP3 QUIT"
    Next
  Next
  Check Err.Number = 0, "no script error over POP3 with TLS: " & Err.Number
End Sub

Sub TestSmtpOverImplicitTls()
  Dim smtp
  On Error Resume Next
  Set smtp = TlsControl("QVMAIL.QVSMTPCtrl.1", "127.0.0.1", "QVMAIL_SMTPS_PORT", 2)
  smtp.DomainName = "client.test.example"
  smtp.UserName = "alice"
  smtp.Password = "alicepw"
  Check smtp.ConnectToSMTPServer <> 0, "SMTP Security 2: " & smtp.SecurityStatus
  CheckEqual smtp.EHLO, 0, "EHLO"
  Check InStr(smtp.Capabilities, "AUTH PLAIN LOGIN") > 0, "EHLO's extensions in Capabilities: " & smtp.Capabilities
  CheckEqual smtp.AUTH, 0, "SMTP AUTH"
  CheckEqual smtp.QUIT, 0, "SMTP QUIT"
  Check Err.Number = 0, "no script error over SMTP with TLS: " & Err.Number
End Sub

Sub TestSendThenRetrieve()
  Dim smtp, pop, subject, body, n, attempt, found
  On Error Resume Next
  subject = "VBScript TLS " & Timer
  body = "Sent over STARTTLS." & vbCrLf & ".dotted" & vbCrLf & String(20000, "z") & vbCrLf & "end"
  Set smtp = TlsControl("QVMAIL.QVSMTPCtrl.1", "127.0.0.1", "QVMAIL_SUBMISSION_PORT", 1)
  smtp.DomainName = "client.test.example"
  smtp.UserName = "alice"
  smtp.Password = "alicepw"
  smtp.Sender = "alice@test.example"
  smtp.Recipient = "dave@test.example"
  smtp.MessageSubject = subject
  smtp.MessageBody = body
  CheckEqual smtp.SendMail, 0, "SendMail with AUTH over STARTTLS (" & smtp.SecurityStatus & ")"

  Set pop = TlsControl("QVMAIL.QVPOPCtrl.1", "::1", "QVMAIL_POP3S_PORT", 2)
  pop.UserName = "dave"
  pop.Password = "davepw"
  found = False
  For attempt = 1 To 40
    Check pop.ConnectToPOPServer <> 0, "POP3 over implicit TLS: " & pop.SecurityStatus
    CheckEqual pop.AUTH, 0, "AUTH"
    CheckEqual pop.STAT, 0, "STAT"
    For n = pop.TotalMessages To 1 Step -1
      pop.MessageNumber = CStr(n)
      If pop.RETR = 0 And pop.MessageSubject = subject Then
        found = True
        Check pop.MessageBody = vbCrLf & body & vbCrLf, "the body byte for byte (" & Len(pop.MessageBody) & " characters)"
        CheckEqual pop.DELE, 0, "DELE"
        Exit For
      End If
    Next
    CheckEqual pop.QUIT, 0, "QUIT"
    If found Then Exit For
    WScript.Sleep 250
  Next
  Check found, "the message came back"
  Check Err.Number = 0, "no script error in the TLS round trip: " & Err.Number
End Sub

Sub TestRefusedCertificate(bridge)
  Dim pop, ev
  On Error Resume Next
  Set pop = TlsControl("QVMAIL.QVPOPCtrl.1", "127.0.0.5", "QVMAIL_POP3S_PORT", 2)
  Set ev = New ErrorRecorder
  bridge.Connect pop, ev, "ev_"
  CheckEqual pop.ConnectToPOPServer, 0, "a wrong-name certificate fails the connect"
  CheckEqual ev.codes, "1104;", "WSAError with the name-mismatch code"
  CheckEqual pop.SecurityStatus, "certificate is for wrong.example, not 127.0.0.5", "SecurityStatus"
  pop.VerifyCertificate = False
  Check pop.ConnectToPOPServer <> 0, "VerifyCertificate False accepts it"
  pop.QUIT
  bridge.Disconnect
  Check Err.Number = 0, "no script error in the refusal: " & Err.Number
End Sub

Sub TestTrustThroughTheRootStore()
  Dim pop
  On Error Resume Next
  Set pop = TlsControl("QVMAIL.QVPOPCtrl.1", "127.0.0.1", "QVMAIL_POP3S_PORT", 2)
  pop.TrustedCertificates = ""
  Check pop.ConnectToPOPServer <> 0, "the CA of the ROOT store trusted without a file: " & pop.SecurityStatus
  CheckEqual pop.QUIT, 0, "QUIT"
  Check Err.Number = 0, "no script error with the ROOT store: " & Err.Number
End Sub

TestRefusedValues
If Env("QVMAIL_POP3S_PORT") <> "" And Env("QVMAIL_TLS_CA_WINDOWS") <> "" Then
  Dim bridge
  Set bridge = CreateObject("QVMAIL.Test.EventBridge")
  TestPopOverTls
  TestSmtpOverImplicitTls
  TestSendThenRetrieve
  TestRefusedCertificate bridge
  If Env("QVMAIL_TLS_CA_IN_ROOT") = "1" Then TestTrustThroughTheRootStore
ElseIf Env("QVMAIL_REQUIRE_PEERS") = "1" Then
  Check False, "QVMAIL_REQUIRE_PEERS=1 but no TLS peers"
Else
  WScript.Echo "skipped: no TLS peers"
End If

WScript.Echo passed & " passed, " & failed & " failed"
If failed > 0 Then WScript.Quit 1
WScript.Quit 0
