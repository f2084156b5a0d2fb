@echo off
rem Runs ornek.exe with exactly 1000 command-line entries, its own name
rem included; the entries after the name are all "x", as only their count
rem matters. The kit has one such file for each count the lab needs, one each
rem side of the gate, alike but for the count.
rem
rem The count is written here and the file reads no argument: cmd.exe puts an
rem argument into a line before it reads that line, so a double quote in the
rem argument ends the line's own quotes and an & after it starts a command of
rem its own. A batch file cannot check an argument without doing just that.
rem
rem The kit's folder is entered before ! means anything: a folder whose name
rem holds a ! is then taken as it is. The program is run there as ornek.exe.
setlocal DisableDelayedExpansion
pushd "%~dp0.."
setlocal EnableDelayedExpansion
set entries=
for /l %%i in (2,1,1000) do set entries=!entries! x
echo ornek.exe with 1000 entries:
ornek.exe!entries!
set status=!errorlevel!
popd
echo exit status %status%
exit /b %status%
