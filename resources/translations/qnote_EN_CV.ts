<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>DevCardDialog</name>
    <message>
        <source>Dialog</source>
        <translation>Brevant SE</translation>
    </message>
    <message>
        <source>BrevantSE</source>
        <translation>Brevant SE</translation>
    </message>
    <message>
        <source>EN</source>
        <translation>RU</translation>
    </message>
    <message>
        <source>主耳机</source>
        <translation>Master</translation>
    </message>
    <message>
        <source>从耳机</source>
        <translation>Remote</translation>
    </message>
    <message>
        <source>当前已是最新版本</source>
        <translation>Headset is up to date</translation>
    </message>
    <message>
        <source>固件版本：</source>
        <translation>Current version：</translation>
    </message>
    <message>
        <source>检测到有新固件版本</source>
        <translation>New firmware available</translation>
    </message>
    <message>
        <source>当前固件版本</source>
        <translation>Current version </translation>
    </message>
    <message>
        <source>升级</source>
        <translation>Update</translation>
    </message>
    <message>
        <source>正常检查更新...</source>
        <translation>Checking for updates...</translation>
    </message>
    <message>
        <source>*温馨提示：升级过程请勿插拔或操作设备，否则可能导致升级失败.</source>
        <translation>*Tips: Do not unplug or operate the headset while updating. it may cause the update to fail.</translation>
    </message>
    <message>
        <source>升级固件版本为</source>
        <translation>New version: </translation>
    </message>
    <message>
        <source>升级成功</source>
        <translation>Update successful</translation>
    </message>
    <message>
        <source>完成</source>
        <translation>Completed</translation>
    </message>
    <message>
        <source>升级失败！是否重新升级？</source>
        <translation>Update failed! Retry?</translation>
    </message>
    <message>
        <source>是</source>
        <translation>Yes</translation>
    </message>
    <message>
        <source>否</source>
        <translation>No</translation>
    </message>
    <message>
        <source>提示：若再次失败，可重新拔插设备后再次进行升级。</source>
        <translation>Tips：If update fails again, please try to unplug the device and update again.</translation>
    </message>
    <message>
        <source>检查更新失败！请重试</source>
        <translation>Update check failed! Please try again</translation>
    </message>
    <message>
        <source>重试</source>
        <translation>Retry</translation>
    </message>
    <message>
        <source>此硬件版本暂无可用固件</source>
        <translation>No firmware for this hardware</translation>
    </message>
    <message>
        <source>准备中</source>
        <translation>Preparing</translation>
    </message>
    <message>
        <source>MCU</source>
        <translation>MCU</translation>
    </message>
    <message>
        <source>DSP</source>
        <translation>DSP</translation>
    </message>
    <message>
        <source>AVD芯片</source>
        <translation>AVD chip</translation>
    </message>
    <message>
        <source>射频模块</source>
        <translation>Radio module</translation>
    </message>
    <message>
        <source>设备重启中</source>
        <translation>Restarting</translation>
    </message>
    <message>
        <source>正在核对版本</source>
        <translation>Checking the versions</translation>
    </message>
    <message>
        <source>剩余约 %1</source>
        <translation>About %1 left</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>MainWindow</source>
        <translation>Brevant SE</translation>
    </message>
    <message>
        <source>BrevantSE</source>
        <translation>Brevant SE</translation>
    </message>
    <message>
        <source>EN</source>
        <translation>RU</translation>
    </message>
    <message>
        <source>请连接设备</source>
        <translation>Please connect the headset</translation>
    </message>
    <message>
        <source>正在退出</source>
        <translation>Exiting</translation>
    </message>
    <message>
        <source>点击了解更多</source>
        <translation>Learn More</translation>
    </message>
</context>
<context>
    <name>NoticeDialog</name>
    <message>
        <source>Dialog</source>
        <translation>Brevant SE</translation>
    </message>
    <message>
        <source>是否需要升级？</source>
        <translation>Do you want to update?</translation>
    </message>
    <message>
        <source>确认</source>
        <translation>Yes</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>升级失败！是否重新升级？</source>
        <translation>Update failed! Retry?</translation>
    </message>
    <message>
        <source>是</source>
        <translation>Yes</translation>
    </message>
    <message>
        <source>否</source>
        <translation>No</translation>
    </message>
    <message>
        <source>确认退出升级？</source>
        <translation>Quit the update?</translation>
    </message>
</context>
<context>
    <name>SettingsFileDialog</name>
    <message>
        <source>Dialog</source>
        <translation>BrevantSE</translation>
    </message>
</context>
</TS>
