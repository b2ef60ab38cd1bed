' A file sent to two people with a subject and a body outside any 8-bit code page, from
' VBScript through exim, and read back decoded through dovecot: DecodedSubject, DecodedSender and
' MessageText as Unicode text, the attachment saved into AttachmentFolder.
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
  c.RecvTimeout = 5000
  c.SendTimeout = 5000
  c.FastReply = True
  Set PeerControl = c
End Function

Sub TestAttachmentWithUnicodeText()
  Dim fso, tmp, outDir, inDir, file, smtp, pop, subject, sender, body, found, n, attempt, saved
  On Error Resume Next
  Set fso = CreateObject("Scripting.FileSystemObject")
  tmp = fso.GetSpecialFolder(2).Path
  outDir = tmp & "\" & fso.GetTempName()
  inDir = tmp & "\" & fso.GetTempName()
  fso.CreateFolder outDir
  fso.CreateFolder inDir
  Set file = fso.CreateTextFile(outDir & "\notes.txt", True)
  file.Write "attached from VBScript" & vbCrLf
  file.Close

  ' German, Japanese and a euro sign: more than any one 8-bit code page holds. Wine's VBScript
  ' has no ChrW, so the texts come from a UTF-16 file beside this script.
  Set file = fso.OpenTextFile(fso.GetParentFolderName(WScript.ScriptFullName) & _
                              "\mime_texts.txt", 1, False, -1)
  subject = file.ReadLine & " " & CStr(Timer)
  sender = file.ReadLine & " <alice@test.example>"
  body = file.ReadLine & vbCrLf & ".dotted"
  file.Close
  Check Len(subject) > 12, "the texts were read: " & Len(subject)
  Set smtp = PeerControl("QVMAIL.QVSMTPCtrl.1", "QVMAIL_SMTP_PORT")
  smtp.DomainName = "client.test.example"
  smtp.Sender = sender
  smtp.Recipient = "carol@test.example, Dave <dave@test.example>"
  smtp.MessageSubject = subject
  smtp.MessageBody = body
  smtp.Attachments = outDir & "\notes.txt"
  CheckEqual smtp.MessageSubject, subject, "MessageSubject keeps its Unicode text"
  CheckEqual smtp.SendMail, 0, "SendMail"

  Set pop = PeerControl("QVMAIL.QVPOPCtrl.1", "QVMAIL_POP3_PORT")
  pop.UserName = "carol"
  pop.Password = "carolpw"
  found = False
  For attempt = 1 To 40
    If pop.ConnectToPOPServer <> 0 And pop.USER = 0 And pop.PASS = 0 And pop.STAT = 0 Then
      For n = pop.TotalMessages To 1 Step -1
        pop.MessageNumber = CStr(n)
        pop.AttachmentFolder = ""
        If pop.RETR = 0 And pop.DecodedSubject = subject Then
          pop.AttachmentFolder = inDir
          CheckEqual pop.RETR, 0, "RETR with AttachmentFolder"
          found = True
          Exit For
        End If
      Next
    End If
    If found Then Exit For
    pop.QUIT
    WScript.Sleep 250
  Next
  Check found, "the message arrived with its subject decoded"
  If found Then
    CheckEqual pop.DecodedSender, sender, "DecodedSender"
    CheckEqual pop.MessageText, body & vbCrLf, "MessageText"
    Check InStr(pop.MessageSubject, "=?UTF-8?") = 1, "MessageSubject stays raw: " & pop.MessageSubject
    CheckEqual pop.Attachments, inDir & "\notes.txt", "Attachments"
    saved = ""
    Set file = fso.OpenTextFile(inDir & "\notes.txt", 1)
    saved = file.ReadAll
    file.Close
    CheckEqual saved, "attached from VBScript" & vbCrLf, "the saved attachment"
    CheckEqual pop.DELE, 0, "DELE"
  End If
  pop.QUIT
  fso.DeleteFolder outDir, True
  fso.DeleteFolder inDir, True
  Check Err.Number = 0, "no script error: " & Err.Number & " " & Err.Description
End Sub

If Env("QVMAIL_POP3_PORT") <> "" And Env("QVMAIL_SMTP_PORT") <> "" Then
  TestAttachmentWithUnicodeText
ElseIf Env("QVMAIL_REQUIRE_PEERS") = "1" Then
  Check False, "QVMAIL_REQUIRE_PEERS=1 but no peers"
Else
  WScript.Echo "skipped: no peers"
  passed = 1
End If

WScript.Echo passed & " passed, " & failed & " failed"
If failed > 0 Then WScript.Quit 1
WScript.Quit 0
