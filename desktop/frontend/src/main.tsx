import { createRoot } from 'react-dom/client';

import './index.css';
import { Shell } from './Shell';
import { installTheme } from './theme';

installTheme();
createRoot(document.getElementById('root')!).render(<Shell />);
