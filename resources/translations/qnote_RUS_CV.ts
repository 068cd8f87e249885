<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru" sourcelanguage="zh_CN">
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
        <translation>CN</translation>
    </message>
    <message>
        <source>主耳机</source>
        <translation>Мастер-гарнитура</translation>
    </message>
    <message>
        <source>从耳机</source>
        <translation>Гарнитура</translation>
    </message>
    <message>
        <source>当前已是最新版本</source>
        <translation>Текущая версия является
последней.</translation>
    </message>
    <message>
        <source>固件版本：</source>
        <translation>Версия встроенного ПО: </translation>
    </message>
    <message>
        <source>检测到有新固件版本</source>
        <translation>Доступна новая версия
встроенного ПО.</translation>
    </message>
    <message>
        <source>当前固件版本</source>
        <translation>Версия встроенного ПО: </translation>
    </message>
    <message>
        <source>升级</source>
        <translation>Обновить</translation>
    </message>
    <message>
        <source>正常检查更新...</source>
        <translation>Проверка обновлений...</translation>
    </message>
    <message>
        <source>*温馨提示：升级过程请勿插拔或操作设备，否则可能导致升级失败.</source>
        <translation>*Подсказка. Не отключайте устройство и не используйте его во время обновления. В противном случае произойдет сбой обновления.</translation>
    </message>
    <message>
        <source>升级固件版本为</source>
        <translation>Обновление встроенного ПО до </translation>
    </message>
    <message>
        <source>升级成功</source>
        <translation>Обновление выполнено успешно</translation>
    </message>
    <message>
        <source>完成</source>
        <translation>Завершить</translation>
    </message>
    <message>
        <source>升级失败！是否重新升级？</source>
        <translation>Сбой обновления. Обновить снова?</translation>
    </message>
    <message>
        <source>是</source>
        <translation>Да</translation>
    </message>
    <message>
        <source>否</source>
        <translation>Нет</translation>
    </message>
    <message>
        <source>提示：若再次失败，可重新拔插设备后再次进行升级。</source>
        <translation>Подсказка. Если сбой обновления произойдет снова, отключите устройство и подключите его снова, а затем повторите попытку.</translation>
    </message>
    <message>
        <source>检查更新失败！请重试</source>
        <translation>Не удалось проверить наличие обновления. Повторите попытку.</translation>
    </message>
    <message>
        <source>重试</source>
        <translation>Повторить попытку</translation>
    </message>
    <message>
        <source>此硬件版本暂无可用固件</source>
        <translation>Нет ПО для этой
версии оборудования.</translation>
    </message>
    <message>
        <source>准备中</source>
        <translation>Подготовка</translation>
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
        <translation>Микросхема AVD</translation>
    </message>
    <message>
        <source>射频模块</source>
        <translation>Радиомодуль</translation>
    </message>
    <message>
        <source>设备重启中</source>
        <translation>Перезапуск</translation>
    </message>
    <message>
        <source>正在核对版本</source>
        <translation>Проверка версий</translation>
    </message>
    <message>
        <source>剩余约 %1</source>
        <translation>Осталось около %1</translation>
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
        <translation>CN</translation>
    </message>
    <message>
        <source>请连接设备</source>
        <translation>Подключите устройство</translation>
    </message>
    <message>
        <source>正在退出</source>
        <translation>Выход</translation>
    </message>
    <message>
        <source>点击了解更多</source>
        <translation>Подробнее</translation>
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
        <translation>Действительно обновить?</translation>
    </message>
    <message>
        <source>确认</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Отмена</translation>
    </message>
    <message>
        <source>确认退出升级？</source>
        <translation>Прервать обновление?</translation>
    </message>
    <message>
        <source>是</source>
        <translation>Да</translation>
    </message>
    <message>
        <source>否</source>
        <translation>Нет</translation>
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
