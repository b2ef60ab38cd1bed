@echo off
rem Removes the registration of QVMAIL.OCX, with the same 32-bit regsvr32 that register.cmd uses.
rem
rem   unregister.cmd [/s]      /s: no message box
setlocal
set "regsvr=%SystemRoot%\System32\regsvr32.exe"
if exist "%SystemRoot%\SysWOW64\regsvr32.exe" set "regsvr=%SystemRoot%\SysWOW64\regsvr32.exe"
"%regsvr%" /u %1 "%~dp0QVMAIL.OCX"
if errorlevel 1 goto failed
echo QVMAIL.OCX is unregistered.
exit /b 0
:failed
echo Unregistering QVMAIL.OCX failed: run this as an administrator.
exit /b 1
