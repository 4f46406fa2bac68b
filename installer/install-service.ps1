$ErrorActionPreference = 'Stop'

# Installs the Vulo Device Agent as the Windows service VuloDeviceAgent.
# The agent runs this elevated and hidden, after two lines that set
# $SourceDirectory (the folder of the agent that was started) and
# $AgentVersion. Every failing step throws, so that the catch at the end
# tells the user and PowerShell exits with a non-zero code.

$ServiceName = 'VuloDeviceAgent'
$ServiceDisplayName = 'Vulo Device Agent'
$ServiceDescription = 'Local Vulo printing and peripheral service.'
$AgentFileName = 'vulo-deviceagent.exe'
$ServiceHostFileName = 'VuloDeviceAgentService.exe'
$ServiceHostDescriptionFileName = 'VuloDeviceAgentService.xml'
$ConfigFileName = 'deviceagent.json'
# The agent finds its fonts and its Typst compile host in these folders
# beside it; without them every Typst document fails.
$RuntimeFolderNames = @('fonts', 'typst-host')
$DefaultListenPort = 40804

function Show-SetupMessage([string] $Text, [string] $Title) {
    if ($Quiet) { return }
    Add-Type -AssemblyName System.Windows.Forms
    [void] [System.Windows.Forms.MessageBox]::Show($Text, $Title)
}

function ConvertTo-XmlText([string] $Text) {
    # Ampersand, angle brackets and both quote characters become entities.
    return [System.Security.SecurityElement]::Escape($Text)
}

function Get-AgentService {
    return Get-CimInstance -ClassName Win32_Service -Filter "Name='$ServiceName'"
}

function Stop-AgentService {
    Stop-Service -Name $ServiceName -Force -NoWait
    (Get-Service -Name $ServiceName).WaitForStatus([System.ServiceProcess.ServiceControllerStatus]::Stopped, [TimeSpan]::FromSeconds(30))
}

try {
    # Migrated files come from $SourceConfigDirectory when a caller set it.
    if (Test-Path -LiteralPath 'Variable:\SourceConfigDirectory') {
        $migrationSource = $SourceConfigDirectory
    } else {
        $migrationSource = $SourceDirectory
    }

    $sourceAgent = Join-Path $SourceDirectory $AgentFileName
    $sourceServiceHost = Join-Path $SourceDirectory $ServiceHostFileName
    if (-not [System.IO.File]::Exists($sourceServiceHost)) {
        throw 'Extract the entire Vulo Device Agent ZIP before starting vulo-deviceagent.exe. The service host is missing.'
    }
    foreach ($folderName in $RuntimeFolderNames) {
        if (-not [System.IO.Directory]::Exists((Join-Path $SourceDirectory $folderName))) {
            throw "Extract the entire Vulo Device Agent ZIP before starting vulo-deviceagent.exe. The $folderName folder is missing."
        }
    }

    $installDirectory = Join-Path $env:ProgramFiles 'Vulo\DeviceAgent'
    $runtimeDirectory = Join-Path $installDirectory "runtimes\$AgentVersion"
    $dataDirectory = Join-Path $env:ProgramData 'Vulo\DeviceAgent'
    $logDirectory = Join-Path $dataDirectory 'logs'
    $machineConfig = Join-Path $dataDirectory $ConfigFileName
    $machineState = $machineConfig + '.state.json'
    $runtimeAgent = Join-Path $runtimeDirectory $AgentFileName
    $runtimeServiceHost = Join-Path $runtimeDirectory $ServiceHostFileName
    $runtimeServiceHostDescription = Join-Path $runtimeDirectory $ServiceHostDescriptionFileName
    [void] [System.IO.Directory]::CreateDirectory($runtimeDirectory)
    [void] [System.IO.Directory]::CreateDirectory($logDirectory)

    $existingService = Get-Service -Name $ServiceName -ErrorAction SilentlyContinue
    $serviceExisted = $null -ne $existingService
    if ($serviceExisted) {
        Stop-AgentService
    }

    # Started from the runtime directory itself, there is nothing to copy.
    $sourceAgentFull = [System.IO.Path]::GetFullPath($sourceAgent)
    $runtimeAgentFull = [System.IO.Path]::GetFullPath($runtimeAgent)
    if (-not [string]::Equals($sourceAgentFull, $runtimeAgentFull, [System.StringComparison]::OrdinalIgnoreCase)) {
        [System.IO.File]::Copy($sourceAgent, $runtimeAgent, $true)
        [System.IO.File]::Copy($sourceServiceHost, $runtimeServiceHost, $true)
        # A whole new copy, so that no file of an older copy stays behind.
        foreach ($folderName in $RuntimeFolderNames) {
            $runtimeFolder = Join-Path $runtimeDirectory $folderName
            if ([System.IO.Directory]::Exists($runtimeFolder)) {
                [System.IO.Directory]::Delete($runtimeFolder, $true)
            }
            Copy-Item -LiteralPath (Join-Path $SourceDirectory $folderName) -Destination $runtimeFolder -Recurse
        }
    }

    # Existing machine files are never replaced.
    if (-not [System.IO.File]::Exists($machineConfig)) {
        $sourceConfig = Join-Path $migrationSource $ConfigFileName
        if ([System.IO.File]::Exists($sourceConfig)) {
            [System.IO.File]::Copy($sourceConfig, $machineConfig, $false)
        } else {
            [System.IO.File]::WriteAllText($machineConfig, '{}')
        }
    }

    $sourceState = Join-Path $migrationSource 'deviceagent.json.state.json'
    if (-not [System.IO.File]::Exists($machineState) -and [System.IO.File]::Exists($sourceState)) {
        [System.IO.File]::Copy($sourceState, $machineState, $false)
    }

    $remoteFiles = @(Get-ChildItem -LiteralPath $migrationSource -File -ErrorAction SilentlyContinue | Where-Object {
        $_.Name -eq 'deviceagent.json.remote.json' -or $_.Name -like 'deviceagent.json.remote-result.*.result.json'
    })
    foreach ($remoteFile in $remoteFiles) {
        $target = Join-Path $dataDirectory $remoteFile.Name
        if (-not (Test-Path -LiteralPath $target)) {
            [System.IO.File]::Copy($remoteFile.FullName, $target, $false)
        }
    }

    $serviceArguments = '--config "' + $machineConfig + '"'
    $description = @(
        '<service>'
        "  <id>$ServiceName</id>"
        "  <name>$ServiceDisplayName</name>"
        "  <description>$ServiceDescription</description>"
        '  <executable>' + (ConvertTo-XmlText $runtimeAgent) + '</executable>'
        '  <arguments>' + (ConvertTo-XmlText $serviceArguments) + '</arguments>'
        '  <workingdirectory>' + (ConvertTo-XmlText $dataDirectory) + '</workingdirectory>'
        '  <startmode>Automatic</startmode>'
        '  <depend>Spooler</depend>'
        '  <onfailure action="restart" delay="5 sec" />'
        '  <resetfailure>1 hour</resetfailure>'
        '  <logpath>' + (ConvertTo-XmlText $logDirectory) + '</logpath>'
        '  <log mode="roll-by-size">'
        '    <sizeThreshold>1024</sizeThreshold>'
        '    <keepFiles>5</keepFiles>'
        '  </log>'
        '</service>'
    ) -join "`r`n"
    [System.IO.File]::WriteAllText($runtimeServiceHostDescription, $description + "`r`n")

    if ($serviceExisted) {
        # Re-points a registration of an earlier installation as well.
        $changed = Invoke-CimMethod -InputObject (Get-AgentService) -MethodName Change -Arguments @{
            PathName = '"' + $runtimeServiceHost + '"'
            StartMode = 'Automatic'
            ServiceDependencies = [string[]] @('Spooler')
        }
        if ($changed.ReturnValue -ne 0) {
            throw "Could not update the Vulo Device Agent service: $($changed.ReturnValue)"
        }
    } else {
        & $runtimeServiceHost 'install' | Out-Null
        if ($LASTEXITCODE -ne 0) {
            throw 'Could not install the Vulo Device Agent service.'
        }
    }

    # Windows recovery: reset the failure count after an hour, restart 5 s after a failure.
    $serviceControl = Join-Path $env:SystemRoot 'System32\sc.exe'
    & $serviceControl 'failure' $ServiceName 'reset=' '3600' 'actions=' 'restart/5000' | Out-Null
    if ($LASTEXITCODE -ne 0) {
        throw 'Could not configure automatic service recovery.'
    }

    Start-Service -Name $ServiceName

    $listenPort = ([System.IO.File]::ReadAllText($machineConfig) | ConvertFrom-Json).listenPort
    if ($null -eq $listenPort -or $listenPort -eq 0) {
        $listenPort = $DefaultListenPort
    }

    # Ready once the agent on the port is this version and the child of the
    # service host, not an older standalone agent holding the port.
    $deadline = [DateTime]::UtcNow.AddSeconds(30)
    $ready = $false
    do {
        try {
            $health = Invoke-RestMethod -Uri "http://127.0.0.1:$listenPort/health" -TimeoutSec 2 -UseBasicParsing
            $service = Get-AgentService
            $agentProcess = Get-CimInstance -ClassName Win32_Process -Filter "ProcessId=$([uint32] $health.pid)"
            $ready = ($health.status -eq 'ok') -and
                ($health.version -eq $AgentVersion) -and
                ($service.State -eq 'Running') -and
                ($null -ne $agentProcess) -and
                ("$($agentProcess.ParentProcessId)" -eq "$($service.ProcessId)")
        } catch {
            $ready = $false
        }
        if (-not $ready) {
            Start-Sleep -Milliseconds 500
        }
    } while (-not $ready -and [DateTime]::UtcNow -lt $deadline)

    if (-not $ready) {
        try { Stop-AgentService } catch { }
        throw "The service did not become ready. Check $logDirectory. Close any older standalone agent before trying again."
    }

    Show-SetupMessage 'Vulo Device Agent is installed and running. It will start automatically with Windows.' 'Vulo Device Agent'
    exit 0
} catch {
    Show-SetupMessage $_.Exception.Message 'Vulo Device Agent setup failed'
    throw
}
