@echo off
rem Runs ornek.exe with as many command-line entries as the first argument
rem says, its own name included: "entries 1001" reaches the gated branch,
rem "entries 1000" does not. The entries are all "x"; only their count matters.
rem
rem The count is a whole number from 1 to 4090; anything else is refused, with
rem errorlevel 1 and nothing run. A line of cmd.exe holds at most 8191
rem characters, and each entry after the name adds two, " x", to the list.
rem The longest line here adds the last entry: "set entries=" and the list,
rem 12 + 2 x (count - 1) characters, 8190 for 4090 entries.
rem
rem cmd.exe puts the argument into the line of the set below before it
rem reads that line, so a double quote in the argument ends the line's own
rem quotes: on Windows's own cmd.exe, an argument typed as a"&echo X&" runs
rem its echo. Give it digits only.
setlocal DisableDelayedExpansion
set "count=%~1"
set "rest=%count%"
for %%d in (0 1 2 3 4 5 6 7 8 9) do if defined rest call set "rest=%%rest:%%d=%%"
if not defined count goto not_a_count
if defined rest goto not_a_count
if "%count:~0,1%"=="0" goto not_a_count
if not "%count:~0,4%"=="%count%" goto too_many
if %count% gtr 4090 goto too_many
rem The kit's folder is entered before ! means anything: a folder whose name
rem holds a ! is then taken as it is.
pushd "%~dp0.."
setlocal EnableDelayedExpansion
set entries=
for /l %%i in (2,1,%count%) do set entries=!entries! x
echo ornek.exe with %count% entries:
ornek.exe!entries!
set status=!errorlevel!
popd
echo exit status %status%
exit /b %status%

:not_a_count
>&2 echo %~nx0: the count must be a whole number from 1 to 4090, such as 1001, not "%count%"
exit /b 1

:too_many
>&2 echo %~nx0: %count% entries do not fit on a line of cmd.exe (8191 characters): 4090 at most
exit /b 1
